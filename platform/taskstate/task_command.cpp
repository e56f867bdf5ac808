/*
 * Joins arguments into one command line, splits such a line again, and takes a secret out of a
 * stored command. quote_argument and split_command follow the same backslash rules, so splitting
 * quoted arguments gives them back unchanged; a change to one needs its match in the other.
 */
#include "taskstate.h"

namespace lda::taskstate {

std::string quote_argument(const std::string& text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that the closing quote is not read as escaped: a text ending in one backslash gets
  // two before the quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) arguments.push_back(current);
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    // Set for a quote as well, so that "" yields an empty argument instead of nothing.
    inArgument = true;
    if (c == '\\') {
      std::size_t count = 0;
      while (i < command.size() && command[i] == '\\') ++count, ++i;
      // Before a quote, two backslashes stand for one and an odd one escapes the quote: three then
      // give one backslash and a literal quote.
      if (i < command.size() && command[i] == '"') {
        current.append(count / 2, '\\');
        if (count % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(count, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else {
      current += c;
    }
    ++i;
  }
  if (inArgument) arguments.push_back(current);
  return arguments;
}

bool scrub_secret(ProxyData* record, std::string* secret) {
  if (secret != nullptr) secret->clear();
  // A null record also ends here, before its command is touched.
  const char* option = GetParamValue(record, kSecretOptionParam);
  if (option == nullptr || *option == '\0') return false;
  std::vector<std::string> arguments = split_command(record->command);
  bool changed = false;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    // The emptied value keeps its place: prog -w abc becomes "prog" "-w" "" when the option is -w.
    // The first value found goes to *secret, later ones are only blanked.
    if (arguments[i] != option || arguments[i + 1].empty()) continue;
    if (secret != nullptr && secret->empty()) *secret = arguments[i + 1];
    arguments[i + 1].clear();
    changed = true;
  }
  if (!changed) return false;
  std::string command;
  for (const auto& argument : arguments) {
    if (!command.empty()) command += ' ';
    command += quote_argument(argument);
  }
  record->command = command;
  return true;
}

}  // namespace lda::taskstate
