/*
 * Turns a set and number into text from a message catalogue and hands it to whichever outlets are
 * on: the error file, the system log, and then either an installed sink or the console. One
 * process-wide state holds the catalogue handle and the outlet switches, and the entry points that
 * use it hold its mutex for their whole call, so messages from several threads do not interleave.
 * Printing opens the catalogue by itself when nothing has tried before. A second state with its
 * own mutex only stores two server settings and does not steer where messages go.
 */
#include "msgcore.h"

#include <fcntl.h>
#include <nl_types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "home.h"
#include "secure_file.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct MessageState {
  std::mutex mutex;
  bool tried = false;
  // catopen reports failure as -1 cast to nl_catd, so this one value means "not open" both before
  // the first attempt and after a failed one.
  nl_catd catalogue = reinterpret_cast<nl_catd>(-1);
  std::unique_ptr<std::FILE, FileCloser> error_file;
  bool syslog_on = false;
  msgcore_sink sink = nullptr;
};

// The local static is built on the first call, under the language's own thread-safe
// initialisation, so a message printed while other globals are still being constructed finds a
// complete state.
MessageState& state() {
  static MessageState instance;
  return instance;
}

bool catalogue_open(const MessageState& s) { return s.catalogue != reinterpret_cast<nl_catd>(-1); }

// The caller must hold the mutex. The attempt is made once per process, and a failure is
// remembered too: a catalogue that appears later is not picked up.
void open_catalogue_locked(MessageState& s) {
  if (s.tried) return;
  s.tried = true;
  const std::string path = lda::installation_home() + "/nls/msg/enus1252/slapd.cat";
  // A name with a slash in it is opened as a path. The bare name in the fallback is searched for
  // through NLSPATH.
  s.catalogue = catopen(path.c_str(), NL_CAT_LOCALE);
  if (!catalogue_open(s)) s.catalogue = catopen("slapd", NL_CAT_LOCALE);  // NLSPATH
}

// Formats in two passes, the first with no buffer just to learn the length. vsnprintf uses up the
// list it is given, so each pass works on its own copy, and the caller's list stays unread for
// arguments_as_texts. If measuring fails, the raw format is returned.
std::string format_va(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return format;
  // One extra byte holds the terminator vsnprintf writes, and the resize below takes it off again:
  // for "abc" n is 3, the buffer 4 and the result 3.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  va_copy(copy, arguments);
  std::vsnprintf(text.data(), text.size(), format, copy);
#pragma GCC diagnostic pop
  va_end(copy);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Reads the arguments that format converts, each as a text, following the conversions'
// types exactly as the formatter does.
std::vector<std::string> arguments_as_texts(const char* format, va_list arguments) {
  std::vector<std::string> texts;
  va_list list;
  va_copy(list, arguments);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (std::strchr("-+ #0'", *p) != nullptr && *p != '\0') ++p;
    // A '*' width or precision takes an int of its own from the list. It is not reported as a
    // text, but it must be consumed, or the following arguments would be read from the wrong
    // places.
    if (*p == '*') {
      (void)va_arg(list, int);
      ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        (void)va_arg(list, int);
        ++p;
      }
      while (*p >= '0' && *p <= '9') ++p;
    }
    // The length modifiers decide which type va_arg must read: "%lld" gives longs == 2, "%zu" sets
    // size. An 'h' changes nothing, because short and char arguments arrive promoted to int.
    int longs = 0;
    bool size = false, wide_float = false;
    for (;; ++p) {
      if (*p == 'l')
        ++longs;
      else if (*p == 'z' || *p == 'j' || *p == 't')
        size = true;
      else if (*p == 'L')
        wide_float = true;
      else if (*p != 'h')
        break;
    }
    // Large enough for the number and pointer cases: a 64-bit decimal takes at most 20 characters
    // and a sign. Flags, width, precision and base are not applied, so 255 under "%04x" is "255"
    // here and "00ff" in the message.
    char buffer[64];
    switch (*p) {
      case 'd':
      case 'i':
        if (longs >= 2 || size)
          std::snprintf(buffer, sizeof buffer, "%lld",
                        static_cast<long long>(va_arg(list, long long)));
        else if (longs == 1)
          std::snprintf(buffer, sizeof buffer, "%ld", va_arg(list, long));
        else
          std::snprintf(buffer, sizeof buffer, "%d", va_arg(list, int));
        texts.emplace_back(buffer);
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (longs >= 2 || size)
          std::snprintf(buffer, sizeof buffer, "%llu", va_arg(list, unsigned long long));
        else if (longs == 1)
          std::snprintf(buffer, sizeof buffer, "%lu", va_arg(list, unsigned long));
        else
          std::snprintf(buffer, sizeof buffer, "%u", va_arg(list, unsigned));
        texts.emplace_back(buffer);
        break;
      case 'c':
        texts.emplace_back(1, static_cast<char>(va_arg(list, int)));
        break;
      case 's': {
        const char* text = va_arg(list, const char*);
        texts.emplace_back(text != nullptr ? text : "(null)");
        break;
      }
      case 'p':
        std::snprintf(buffer, sizeof buffer, "%p", va_arg(list, void*));
        texts.emplace_back(buffer);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (wide_float)
          std::snprintf(buffer, sizeof buffer, "%Lg", va_arg(list, long double));
        else
          std::snprintf(buffer, sizeof buffer, "%g", va_arg(list, double));
        texts.emplace_back(buffer);
        break;
      default:
        // Without a known type no later argument can be located, so the texts gathered so far are
        // returned. This also ends the walk for a format that stops right after a '%', where
        // another step would pass the terminator.
        --p;  // not a conversion we know: stop reading arguments here
        va_end(list);
        return texts;
    }
  }
  va_end(list);
  return texts;
}

const char* kind_name(int kind) {
  switch (kind) {
    case MSG_KIND_PROGRESS:
      return "progress";
    case MSG_KIND_WARNING:
      return "warning";
    case MSG_KIND_NOTICE:
      return "notice";
    case MSG_KIND_ERROR:
      return "error";
    default:
      return "message";
  }
}

}  // namespace

extern "C" int InitPrintMessage(void) {
  MessageState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  open_catalogue_locked(s);
  return catalogue_open(s) ? 0 : -1;
}

// Returns the characters written to the console, line feed included, or with a sink the length of
// the text alone. The caller's list is only read through copies and still has to be ended by the
// caller.
extern "C" int PrintMessageVa(int set, int kind, int number, va_list arguments) {
  MessageState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  open_catalogue_locked(s);
  const char* format = nullptr;
  // The null default makes a missing message distinguishable from an empty one. Call set 0, number
  // 5 is looked up as catalogue set 1, message 5.
  if (catalogue_open(s)) format = catgets(s.catalogue, set + 1, number, nullptr);
  std::string text;
  std::vector<std::string> texts;
  if (format != nullptr) {
    text = format_va(format, arguments);
    texts = arguments_as_texts(format, arguments);
  } else {
    // Without the format the argument types are unknown, so the arguments are left alone.
    text = "message " + std::to_string(set) + "-" + std::to_string(number);
  }

  if (s.error_file) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(s.error_file.get(), "%s %s %s\n", stamp, kind_name(kind), text.c_str());
    std::fflush(s.error_file.get());
  }
  // The text goes through "%s" because a percent sign in it must not be read as a conversion.
  if (s.syslog_on)
    syslog(kind == MSG_KIND_ERROR     ? LOG_ERR
           : kind == MSG_KIND_WARNING ? LOG_WARNING
                                      : LOG_INFO,
           "%s", text.c_str());
  if (s.sink != nullptr) {
    std::vector<const char*> pointers;
    for (const auto& t : texts) pointers.push_back(t.c_str());
    const msgcore_record record{
        set, kind, number, static_cast<int>(pointers.size()), pointers.data(), text.c_str()};
    // The sink runs with the mutex held, so it must not call back into functions that take the
    // same mutex. The record points into locals of this call; a sink that needs the data later has
    // to copy it.
    s.sink(&record);
    return static_cast<int>(text.size());
  }
  std::FILE* stream = (kind == MSG_KIND_PROGRESS || kind == MSG_KIND_NOTICE) ? stdout : stderr;
  const int written = std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
  return written;
}

extern "C" int PrintMessage(int set, int kind, int number, ...) {
  va_list arguments;
  va_start(arguments, number);
  const int written = PrintMessageVa(set, kind, number, arguments);
  va_end(arguments);
  return written;
}

extern "C" int msgcore_open_error_file(const char* path) {
  MessageState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The old file is closed before anything else, so a null path just closes it, and a failed open
  // leaves no error file active.
  s.error_file.reset();
  if (path == nullptr) return 0;
  // A root run never appends through a link planted in another user's folder.
  const int fd = lda::open_for_root(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return -1;
  // On success the stream owns the descriptor and closes it with itself; on failure the descriptor
  // is still ours to close.
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return -1;
  }
  s.error_file.reset(file);
  return 0;
}

// openlog may keep the identity pointer instead of a copy, so the string must stay valid while
// logging is on. Switching on again while already on does not change the identity.
extern "C" void msgcore_use_syslog(int on, const char* identity) {
  MessageState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (on != 0 && !s.syslog_on) openlog(identity != nullptr ? identity : "slapd", LOG_PID, LOG_USER);
  if (on == 0 && s.syslog_on) closelog();
  s.syslog_on = on != 0;
}

extern "C" void msgcore_set_sink(msgcore_sink sink) {
  MessageState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = sink;
}

namespace {
struct ServerSettings {
  std::mutex mutex;
  std::string error_file_name;
  int syslog_level = 0;
};
ServerSettings& server_settings() {
  static ServerSettings settings;
  return settings;
}
}  // namespace

// The function-level try turns a failed allocation into -1, so no exception crosses into C
// callers.
extern "C" int write_g_errorFile(const char* name) try {
  ServerSettings& s = server_settings();
  std::lock_guard lock(s.mutex);
  s.error_file_name = name != nullptr ? name : "";
  return 0;
} catch (...) {
  return -1;
}

extern "C" const char* read_g_errorFile(void) {
  ServerSettings& s = server_settings();
  std::lock_guard lock(s.mutex);
  return s.error_file_name.c_str();
}

extern "C" int read_ldap_syslog(void) {
  ServerSettings& s = server_settings();
  std::lock_guard lock(s.mutex);
  return s.syslog_level;
}

// Replaces the whole mask; a caller that wants to add a bit reads the current value first.
extern "C" void write_ldap_syslog(int level) {
  ServerSettings& s = server_settings();
  std::lock_guard lock(s.mutex);
  s.syslog_level = level;
}
