/*
 * Turns a settings file into fields of the current request and later tells each model operation
 * which simulated outcome applies. load stores the numbers with addPost and keeps a plain pointer
 * to env in _env, and action reads them back through it. That env must therefore outlive later
 * action calls, unless reset comes first.
 */
#include "debug_model.h"

#include <fstream>
#include <sstream>

#include "cgi_environment.h"
#include "model.h"
#include "web_trace.h"

CGIEnvironment* DebugModel::_env = nullptr;

unsigned char DebugModel::valueOfWord(const std::string& word) {
  if (word.empty() || word[0] == ';') return 0;
  switch (word[0]) {
    case 'A':
    case 'a':
      return 0;
    case 'E':
    case 'e':
      return 1;
    case 'N':
    case 'n':
    case 'F':
    case 'f':
      return 2;
    case 'O':
    case 'o':
    case 'T':
    case 't':
      return 3;
    case 'M':
    case 'm':
      return 4;
    default:
      return 0;
  }
}

void DebugModel::load(CGIEnvironment& env) {
  std::ifstream in(kSettingsFile);
  if (!in) return;
  webtrace::Scope scope("DebugModel::load(CGIEnvironment&)");
  _env = &env;
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at blanks both strips the line and collapses its runs of blanks.
    std::istringstream words(line);
    std::string name;
    if (!(words >> name) || name[0] == ';') continue;
    std::string word;
    words >> word;
    env.addPost(name, std::to_string(valueOfWord(word)));
  }
}

// Reads the leading digits and keeps the low byte: "3x" gives 3, "x" gives 0, and "257" becomes 1
// and so throws.
unsigned char DebugModel::action(const char* operation) {
  if (_env == nullptr || operation == nullptr) return 0;
  std::string text = _env->value(operation);
  if (text.empty()) return 0;
  unsigned long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  auto value = static_cast<unsigned char>(number & 0xFF);
  if (value == 1) LDA_THROW(DebugModelException(operation), "DebugModel::action(const char*)");
  return value;
}
