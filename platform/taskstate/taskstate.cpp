/*
 * Keeps a task's status record as a small text file and gives callers access to its fields.
 * Reading checks the file, parses it line by line and hands over a record only when the whole text
 * is valid; writing formats the record in a fixed order and replaces the file. Texts are
 * percent-encoded on the way out, so blanks and line ends can separate the fields. Records and
 * their parameter lists are heap objects that the caller releases with FreeProxyData.
 */
#include "taskstate.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include "secure_file.h"

namespace lda::taskstate {

namespace {

constexpr const char* kMagic = "zorvex-taskstate 1";

// Blank and line end are not plain, which lets the parser split at them; neither is '%', which
// starts an escape.
bool plain_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '%'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number must fill the whole text and fit the type: "12x", " 12" and an empty text are
// refused.
template <typename Number>
bool parse_number(const std::string& text, Number& out) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// One parsed line of the file: the key and the rest after the first blank.
struct Line {
  std::string key;
  std::string rest;
};

// Without a blank the rest is empty, so a bare "command" line is an empty command, while a bare
// "phase" fails as a number.
Line split_line(const std::string& line) {
  const auto blank = line.find(' ');
  if (blank == std::string::npos) return {line, std::string()};
  return {line.substr(0, blank), line.substr(blank + 1)};
}

// Applies one "key rest" line to the record; false when the line is not valid.
bool apply_line(const Line& line, ProxyData& record, NameValuePair**& tail) {
  if (line.key == "phase") {
    unsigned phase = 0;
    // Checked in the wider type before narrowing, since 256 would otherwise turn into 0.
    if (!parse_number(line.rest, phase) || phase > 255) return false;
    record.phase = static_cast<unsigned char>(phase);
    return true;
  }
  if (line.key == "proxy-pid") return parse_number(line.rest, record.proxy_pid);
  if (line.key == "task-pid") return parse_number(line.rest, record.task_pid);
  if (line.key == "start") return parse_number(line.rest, record.start);
  if (line.key == "stop") return parse_number(line.rest, record.stop);
  if (line.key == "exit") return parse_number(line.rest, record.exit_code);
  if (line.key == "command") return decode_text(line.rest, record.command);
  if (line.key == "param") {
    const Line pair = split_line(line.rest);
    // The node joins the list only after both texts decode; until then the unique_ptr frees it on
    // failure. tail points at the last next pointer, so the parameters keep the file's order.
    auto node = std::make_unique<NameValuePair>();
    if (pair.key.empty() || !decode_text(pair.key, node->name) ||
        !decode_text(pair.rest, node->value)) {
      return false;
    }
    *tail = node.release();
    tail = &(*tail)->next;
    return true;
  }
  return false;
}

// The record read from the file's text; nullptr when the text is not a whole record.
ProxyData* parse_record(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) return nullptr;
  // The deleter also frees the parameters gathered so far when a later line is refused.
  std::unique_ptr<ProxyData, void (*)(ProxyData*)> record(
      NewProxyData(), [](ProxyData* r) { FreeProxyData(&r); });
  NameValuePair** tail = &record->params;
  std::set<std::string> seen;
  bool ended = false;
  while (std::getline(in, line)) {
    // Nothing may follow "end", and a text without it is refused below as cut off.
    if (ended) return nullptr;
    if (line == "end") {
      ended = true;
      continue;
    }
    const Line parsed = split_line(line);
    // A key may come once, except param. A key that is missing is no error and leaves its field as
    // NewProxyData made it.
    if (parsed.key != "param" && !seen.insert(parsed.key).second) return nullptr;
    if (!apply_line(parsed, *record, tail)) return nullptr;
  }
  if (!ended) return nullptr;
  return record.release();
}

std::string format_record(const ProxyData& record) {
  std::ostringstream out;
  // The cast prints the phase as a number; an unsigned char would go out as a character.
  out << kMagic << "\nphase " << static_cast<unsigned>(record.phase) << "\nproxy-pid "
      << record.proxy_pid << "\ntask-pid " << record.task_pid << "\nstart " << record.start
      << "\nstop " << record.stop << "\nexit " << record.exit_code << "\ncommand "
      << encode_text(record.command) << "\n";
  for (const NameValuePair* node = record.params; node != nullptr; node = node->next) {
    out << "param " << encode_text(node->name) << " " << encode_text(node->value) << "\n";
  }
  out << "end\n";
  return out.str();
}

std::string local_time_text(std::int64_t when) {
  // Zero means that the time was not set.
  if (when == 0) return std::string();
  const std::time_t time = static_cast<std::time_t>(when);
  std::tm parts{};
  localtime_r(&time, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

}  // namespace

std::string encode_text(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned before the shift: a negative char would give an index outside digits. "a b%"
    // becomes a%20b%25.
    const auto byte = static_cast<unsigned char>(c);
    if (plain_byte(byte)) {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

bool decode_text(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!plain_byte(static_cast<unsigned char>(text[i]))) return false;
      out += text[i];
      continue;
    }
    // Both hex digits must be there: "%41" gives 4 * 16 + 1 = 65, an "A", while "a%4" fails.
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace lda::taskstate

using namespace lda::taskstate;

int GetProxyData(const char* path, ProxyData** record) {
  if (path == nullptr || record == nullptr) return -1;
  try {
    struct stat info {};
    // lstat does not follow a link, so a link is refused along with folders and devices.
    if (::lstat(path, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kMaxStatusFileSize) {
      return -1;
    }
    const std::string text = lda::read_whole_file(path);
    // Checked again, because the file may have grown since lstat. *record is set only on success;
    // on failure the caller's pointer stays as it was.
    if (text.size() > kMaxStatusFileSize) return -1;
    ProxyData* parsed = parse_record(text);
    if (parsed == nullptr) return -1;
    *record = parsed;
    return 0;
  } catch (...) {
    return -1;
  }
}

int SetProxyData(const char* path, const ProxyData* record) {
  if (path == nullptr || record == nullptr) return -1;
  try {
    // The text is complete before the file is touched, so a failure in formatting leaves the old
    // record in place.
    lda::write_file_atomically(path, format_record(*record), 0600);
    ::chmod(path, 0600);
    return 0;
  } catch (...) {
    return -1;
  }
}

// Works out the state to show. While no result is recorded, two patterns come before the stored
// phase: no pids and no times give 1, the cleared state that taskrunner requires, and equal
// non-zero times give 5. Otherwise the phase counts if it is 1 to 5; a stored 9 gives 0.
unsigned char GetProxyState(const ProxyData* record) {
  if (record == nullptr) return 0;
  if (record->exit_code == kTaskExitNoResult) {
    if (record->proxy_pid == 0 && record->task_pid == 0 && record->start == 0 &&
        record->stop == 0) {
      return 1;
    }
    if (record->start != 0 && record->start == record->stop) return 5;
  }
  return record->phase >= 1 && record->phase <= 5 ? record->phase : 0;
}

void SetTaskCmd(ProxyData* record, const char* command) {
  if (record != nullptr) record->command = command == nullptr ? "" : command;
}

// The pointer belongs to the record and lasts until its command changes or the record is freed.
const char* GetTaskCmd(const ProxyData* record) {
  return record == nullptr ? "" : record->command.c_str();
}

ProxyData* NewProxyData() { return new ProxyData(); }

// Frees the parameters first, as they are reached only through the record. The caller's pointer
// becomes null, so a second call does nothing.
void FreeProxyData(ProxyData** record) {
  if (record == nullptr || *record == nullptr) return;
  FreeNameValueList((*record)->params);
  delete *record;
  *record = nullptr;
}

ProxyData* CopyProxyData(const ProxyData* record) {
  if (record == nullptr) return nullptr;
  auto* copy = new ProxyData(*record);
  // The copied pointer still leads to the original's nodes. Without this reset both records would
  // share them and free them twice.
  copy->params = nullptr;
  NameValuePair** tail = &copy->params;
  for (const NameValuePair* node = record->params; node != nullptr; node = node->next) {
    *tail = NewNameValuePair(node->name.c_str(), node->value.c_str());
    tail = &(*tail)->next;
  }
  return copy;
}

NameValuePair* NewNameValuePair(const char* name, const char* value) {
  auto* node = new NameValuePair();
  node->name = name == nullptr ? "" : name;
  node->value = value == nullptr ? "" : value;
  return node;
}

void FreeNameValueList(NameValuePair* first) {
  while (first != nullptr) {
    // Read before the delete, after which the node may not be touched.
    NameValuePair* next = first->next;
    delete first;
    first = next;
  }
}

void SetStartTime(ProxyData* record) {
  if (record != nullptr) record->start = static_cast<std::int64_t>(std::time(nullptr));
}

// The text is stored in the record, so the pointer is good until the next call for the same record
// or until that is freed.
const char* GetStartTimeString(ProxyData* record) {
  if (record == nullptr) return "";
  record->start_text = local_time_text(record->start);
  return record->start_text.c_str();
}

const char* GetStopTimeString(ProxyData* record) {
  if (record == nullptr) return "";
  record->stop_text = local_time_text(record->stop);
  return record->stop_text.c_str();
}

const char* GetElapsedTimeString(ProxyData* record) {
  if (record == nullptr) return "";
  std::int64_t end = record->stop;
  // A task still running is measured up to now.
  if (end == 0 && record->start != 0) end = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t seconds = record->start == 0 ? 0 : end - record->start;
  // A clock set back could make the difference negative; it then shows as 0:00:00, like a task not
  // started.
  if (seconds < 0) seconds = 0;
  char buffer[48];
  // 3725 seconds give 1:02:05. Hours are not folded into days, so 90000 seconds give 25:00:00.
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld",
                static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  record->elapsed_text = buffer;
  return record->elapsed_text.c_str();
}

// Returns the first match when a name is repeated. Null means that the name is absent, while an
// empty value gives an empty string; the pointer belongs to the record.
const char* GetParamValue(const ProxyData* record, const char* name) {
  if (record == nullptr || name == nullptr) return nullptr;
  for (const NameValuePair* node = record->params; node != nullptr; node = node->next) {
    if (node->name == name) return node->value.c_str();
  }
  return nullptr;
}
