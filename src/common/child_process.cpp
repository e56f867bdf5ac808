/*
 * Prepares what a child program is started with and sets which signals this process ignores.
 * child_environment copies the wanted entries of environ into strings, and environment_array then
 * lends pointers into those strings. The strings must therefore outlive the array and stay
 * unmodified while it is in use.
 */
#include "child_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace lda {

namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kPassedThrough[] = {"PATH",     "TZ",          "LANG",
                                          "LANGUAGE", "KRB5_KTNAME", "KRB5_CONFIG"};

bool named(const char* entry, const char* name) {
  size_t length = std::strlen(name);
  // The '=' test makes the match exact: "LANG" does not match "LANGUAGE=en", whose fifth character
  // is 'U'.
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

}  // namespace

namespace {

void ignore_signal(int number) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

}  // namespace

void ignore_broken_pipes() noexcept { ignore_signal(SIGPIPE); }

void ignore_file_size_signal() noexcept { ignore_signal(SIGXFSZ); }

std::vector<std::string> child_environment(std::initializer_list<const char*> also) {
  std::vector<std::string> out;
  bool has_path = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool keep = std::strncmp(*e, "LC_", 3) == 0 && std::strchr(*e, '=') != nullptr;
    for (const char* name : kPassedThrough) keep = keep || named(*e, name);
    for (const char* name : also) keep = keep || named(*e, name);
    if (!keep) continue;
    has_path = has_path || named(*e, "PATH");
    out.emplace_back(*e);
  }
  // Only a missing PATH gets the default; an empty "PATH=" counts as present and is passed on as
  // it is.
  if (!has_path) out.push_back(std::string("PATH=") + kDefaultPath);
  return out;
}

std::vector<char*> environment_array(std::vector<std::string>& environment) {
  std::vector<char*> out;
  for (auto& text : environment) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace lda
