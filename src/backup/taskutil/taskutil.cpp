// taskutil: message texts by number, from the catalogue or the built-in table, with
// "%1" to "%9" substitution; see include/taskutil.h.
#include "taskutil.h"

#include <nl_types.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* kCatalogueName = "taskutil.cat";
constexpr int kCatalogueSet = 1;
constexpr int kMaxArguments = 9;

// Messages 1 to 41, used when the catalogue or one of its messages is missing. The
// catalogue source data/nls/enus1252/taskutil.msg carries the same texts.
constexpr const char* kBuiltInTexts[] = {
    "Dropping database %1.",
    "Database %1 successfully dropped.",
    "Error %1 dropping database %2.",
    "Creating database %1.",
    "Database %1 successfully created.",
    "Error %1 creating database %2.",
    "Enabling change log.",
    "Disabling change log.",
    "Updating configuration file.",
    "Configuration file successfully updated.",
    "Error %1 updating configuration file.",
    "Optimizing database %1.",
    "Database %1 successfully optimized.",
    "Error %1 optimizing database %2.",
    "Starting online backup to %1.",
    "Starting offline backup to %1.",
    "Backing up database %1.",
    "Database %1 successfully backed up.",
    "Error %1 backing up database %2.",
    "Backing up schema files.",
    "Schema files successfully backed up.",
    "Error %1 backing up schema file %2.",
    "Backing up configuration file.",
    "Configuration file successfully backed up.",
    "Error %1 backing up configuration file %2.",
    "Restoring online backup from %1.",
    "Restoring offline backup from %1.",
    "Restoring database %1.",
    "Database %1 successfully restored.",
    "Error %1 restoring database %2.",
    "Restoring schema files.",
    "Schema files successfully restored.",
    "Error %1 restoring schema file %2.",
    "Restoring configuration file.",
    "Configuration file successfully restored.",
    "Error %1 restoring configuration file %2.",
    "%1 returned sqlcode %2",
    "%1 returned LDAP error %2",
    "%1 returned LDAP extended error %2",
    "%1 returned errno %2",
    "%1 returned Win32 error %2",
};
constexpr int kBuiltInCount = static_cast<int>(sizeof kBuiltInTexts / sizeof kBuiltInTexts[0]);

// The buffers whose contents the exported functions return. The message buffer grows to
// fit: a task's error text with a long path is never cut short.
std::string messageBuffer;
char numberBuffer[16];

struct CatalogueCloser {
  void operator()(void* catalogue) const { catclose(static_cast<nl_catd>(catalogue)); }
};

// Message number of set 1 of the catalogue, when the catalogue opens and holds it. The
// catalogue is opened for each message: a task prints a few dozen, and so a change of
// LANG or NLSPATH always takes effect.
std::optional<std::string> catalogueText(int number) {
  nl_catd opened = catopen(kCatalogueName, 0);
  if (opened == reinterpret_cast<nl_catd>(-1)) return std::nullopt;
  std::unique_ptr<void, CatalogueCloser> catalogue(opened);
  const char* text = catgets(opened, kCatalogueSet, number, nullptr);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Copies text into out, putting argument d in place of each "%d" (1 <= d <= count) and
// "(NULL)" in place of any other "%" and digit.
void substitute(const std::string& text, const char* const* arguments, int count,
                std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      int digit = text[++i] - '0';
      out += digit >= 1 && digit <= count ? arguments[digit - 1] : "(NULL)";
    } else {
      out += c;
    }
  }
}

}  // namespace

extern "C" const char* TaskutilMessage(int number, ...) {
  const char* arguments[kMaxArguments];
  int count = 0;
  va_list list;
  va_start(list, number);
  while (count < kMaxArguments) {
    const char* argument = va_arg(list, const char*);
    if (argument == nullptr) break;
    arguments[count++] = argument;
  }
  va_end(list);

  try {
    std::optional<std::string> text = catalogueText(number);
    if (!text) {
      if (number < 1 || number > kBuiltInCount) {
        messageBuffer = "[Invalid msgid: " + std::to_string(number) + "]";
        return messageBuffer.c_str();
      }
      text = kBuiltInTexts[number - 1];
    }
    substitute(*text, arguments, count, messageBuffer);
    return messageBuffer.c_str();
  } catch (...) {
    // Out of memory: nothing may cross the C boundary, and the caller needs a string.
    return "";
  }
}

extern "C" const char* Int2Str(int n) {
  std::snprintf(numberBuffer, sizeof numberBuffer, "%d", n);
  return numberBuffer;
}
