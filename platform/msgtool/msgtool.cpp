// msgtool -s<set> <catalogue> <number> <built-in text> [argument]
//
// Prints message <number> of set <set> of the catalogue (found through NLSPATH and LANG)
// with the argument in place of its first "%s", or the built-in text the same way when
// the catalogue or the message is missing. Nothing in a message text is taken as a
// format beyond that one "%s". Exit code 0; 2 for a wrong command line.
#include <nl_types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage(std::FILE* out, int rc) {
  std::fputs("usage: msgtool -s<set> <catalogue> <number> <built-in text> [argument]\n", out);
  return rc;
}

bool whole_number(const char* text, int& value) {
  char* end = nullptr;
  long number = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || number < 1 || number > 65535) return false;
  value = static_cast<int>(number);
  return true;
}

std::string substitute(const std::string& text, const char* argument) {
  std::string::size_type at = text.find("%s");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + argument + text.substr(at + 2);
}

std::string message_text(const char* catalogue_name, int set, int number, const char* built_in) {
  nl_catd catalogue = catopen(catalogue_name, NL_CAT_LOCALE);
  if (catalogue == reinterpret_cast<nl_catd>(-1)) return built_in;
  std::string text = catgets(catalogue, set, number, built_in);
  catclose(catalogue);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
  int set = 0, number = 0;
  if (argc < 5 || argc > 6 || std::strncmp(argv[1], "-s", 2) != 0 ||
      !whole_number(argv[1] + 2, set) || !whole_number(argv[3], number))
    return usage(stderr, 2);
  const char* argument = argc == 6 ? argv[5] : "";
  std::fputs(substitute(message_text(argv[2], set, number, argv[4]), argument).c_str(), stdout);
  return 0;
}
