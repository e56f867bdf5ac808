/*
 * Runs a Java program inside this process, after working out from the installation home and the
 * environment what the runtime needs. do_config gathers the paths into strings of its own and
 * hands callJava a block of bare pointers into them, so those strings must outlive the call.
 * Arguments puts the secret into the argument list just before that call and wipes its copy
 * afterwards. When the call fails, java_runtime_problem and show_message turn the code into text
 * for the user.
 */
#include "launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirclient_locale.h"
#include "javaruntime.h"
#include "setupnative.h"

extern char** environ;

namespace lda::setup {

namespace {

constexpr int kJavaMajor = 1, kJavaMinor = 1, kJavaMicro = 1;
constexpr const char* kMessage1 =
    "Unable to load and initialize the Java runtime.\nJDK version %s is required.";

struct ModeRow {
  const char* program;
  const char* main_class;
};
// The index is the mode, so the rows must stay in the order of LaunchMode. Modes 0 and 1 run the
// same class and differ here only in the program name.
constexpr ModeRow kModes[] = {
    {"setuptool", "setuptool"}, {"unsetuptool", "setuptool"}, {"setupxtool", "setupjtool"}};

// Set by do_config when JAVA_DEBUG exists, whatever its value; until then debug prints nothing.
bool debugging = false;

__attribute__((format(printf, 1, 2))) void debug(const char* format, ...) {
  if (!debugging) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

int leave(int rc) {
  debug("Exiting [setupnative] do_config() with RC = %d.\n", rc);
  return rc;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Shows message number through <home>/bin/msgtool, run directly (no shell meets the home's
// path) with its error output discarded; its built-in text when msgtool cannot be run.
void show_message(const std::string& home, int number, const char* text, const char* argument) {
  std::string tool = home + "/bin/msgtool";
  std::string number_text = std::to_string(number);
  const char* argv[] = {"msgtool", "-s1",    "ldapc.cat", number_text.c_str(),
                        text,      argument, nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child writes to the same standard output, so text still in this process's buffer has to go
  // out first to keep the order.
  std::fflush(stdout);
  pid_t pid = 0;
  // Starting at -1 lets a failed spawn take the same path as a tool that ran and ended with an
  // error: both print the built-in text.
  int status = -1;
  if (::posix_spawn(&pid, tool.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) == 0)
    ::waitpid(pid, &status, 0);
  ::posix_spawn_file_actions_destroy(&actions);
  if (status != 0) std::printf(text, argument);  // our own text, with one "%s"
  std::printf("\n");
}

// The launcher's arguments as the Java program gets them: "-w" and an empty argument take
// the task's secret from the environment, which the virtual machine never sees.
class Arguments {
 public:
  // Copies the pointers, not the texts, and adds no closing null: the list's end is known only
  // from count().
  Arguments(int argc, char** argv) : list_(argv, argv + argc) {
    const char* secret = ::getenv("LDA_TASK_SECRET");
    // Stopping one short of the end keeps i + 1 in range, so a "-w" in last place is left alone.
    // With {"-w", ""} the match is at 0 and element 1 is replaced; later pairs stay as they are.
    for (std::size_t i = 0; secret && i + 1 < list_.size(); ++i) {
      if (std::strcmp(list_[i], "-w") != 0 || *list_[i + 1] != '\0') continue;
      // A copy is needed because the environment's own text is zeroed below.
      secret_ = ::strdup(secret);
      list_[i + 1] = secret_;
      break;
    }
    // The bytes are overwritten before unsetenv, which only drops the variable and does not clear
    // its text.
    if (secret) ::explicit_bzero(const_cast<char*>(secret), std::strlen(secret));
    ::unsetenv("LDA_TASK_SECRET");
  }
  ~Arguments() {
    if (!secret_) return;
    ::explicit_bzero(secret_, std::strlen(secret_));
    ::free(secret_);
  }
  // Two copies would wipe and free the same secret_ twice.
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int count() const { return static_cast<int>(list_.size()); }
  char** values() { return list_.data(); }

 private:
  std::vector<char*> list_;
  char* secret_ = nullptr;
};

// Why the Java runtime below java_home cannot be loaded (a path and the reason), or ""
// when its library is there.
std::string java_runtime_problem(const std::string& java_home) {
  if (java_home.empty()) return "";
  const std::string library = java_home + "/lib/server/libjvm.so";
  if (::access(library.c_str(), R_OK) == 0) return "";
  // Kept now, because readlink and stat below may overwrite errno.
  const int error = errno;
  char target[PATH_MAX];
  // readlink writes no terminator; the byte held back leaves room for the one set at
  // target[length].
  const ssize_t length = ::readlink(java_home.c_str(), target, sizeof target - 1);
  struct stat info {};
  // A positive length means java_home is itself a symbolic link. stat follows it, so its failure
  // shows that the link's target is the trouble, which says more than the missing library would.
  if (length > 0 && ::stat(java_home.c_str(), &info) != 0) {
    target[length] = '\0';
    return java_home + " links to " + target + ", which cannot be reached: " + std::strerror(errno);
  }
  return library + ": " + std::strerror(error);
}

}  // namespace

int do_config(int argc, char** argv, int mode) {
  const char* env_java = ::getenv("ENV_JAVA");
  debugging = ::getenv("JAVA_DEBUG") != nullptr;
  debug("\n**** CFG DEBUGGING IS ENABLED! ****\n");
  debug("Entering [setupnative] do_config()\n");
  // Must come before kModes is indexed, which has rows for 0 to 2 only.
  if (mode < 0 || mode > 2) return leave(1);
  const ModeRow& row = kModes[mode];
  debug("  Running program = '%s'\n", row.program);

  std::unique_ptr<char, decltype(&::free)> found(GetLDAPHome(0), &::free);
  if (!found) {
    debug("  ** Unable to locate LDAP home directory (returning) **\n");
    std::fprintf(stderr,
                 "%s: cannot find the installation home: set LDAPHOME, or LDAPHome in the "
                 "registry file that LDAPREGISTRY names\n",
                 row.program);
    return leave(1);
  }
  std::string home = found.get();
  debug("  LDAP home directory = '%s'\n", home.c_str());

  std::string class_path = home + "/config/setuptool.jar:" + home + "/config/stepguide.jar";
  debug("  Classpath will be:  '%s'\n", class_path.c_str());

  std::string locpath_entry;
  if (const char* locpath = ::getenv("LOCPATH")) {
    debug("  LOCPATH Already set to:  '%s'\n", locpath);
  } else if (exists(home + "/bin/locale")) {
    // glibc ignores its locale archive while LOCPATH is set: only a home that brings its
    // own locales sets it.
    locpath_entry = "LOCPATH=" + home + "/bin/locale";
    debug("  LOCPATH not set; setting it to:  '%s'\n", locpath_entry.c_str());
  }

  debug("  JAVA HOME = '%s'\n", env_java ? env_java : "(null)");
  std::string java_home;
  // ENV_JAVA wins over the home's own jre. When it is set, java_home stays empty and the block
  // below gets a null in its place.
  if (!env_java) {
    java_home = home + "/jre";
    debug("  Overriding java home to be:  '%s'\n", java_home.c_str());
  }
  const char* locale = ldap_get_locale();
  debug("  Locale = '%s'\n", locale);

  // Moves the whole process, so in mode 2 a relative path among the arguments is resolved from the
  // config directory.
  if (mode == 2 && ::chdir((home + "/config").c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot change to the directory '%s/config': %s\n", row.program,
                 home.c_str(), std::strerror(errno));
    return leave(1);
  }
  std::string library_path = home + "/lib";
  JavaRuntimeBlock block{class_path.c_str(),
                         kJavaMajor,
                         kJavaMinor,
                         kJavaMicro,
                         env_java ? nullptr : java_home.c_str(),
                         locpath_entry.empty() ? nullptr : locpath_entry.c_str(),
                         locale,
                         library_path.c_str(),
                         row.program};
  if (mode == 2)
    debug("  CALLING function callJava()...");
  else
    debug("  Calling callJava()...\n");
  Arguments arguments(argc, argv);
  int rc = callJava(&block, row.main_class, arguments.count(), arguments.values());
  debug("  CallJava() returned rc = %d.", rc);
  if (rc == JAVARUNTIME_NO_LIBRARY) {
    const std::string problem = java_runtime_problem(env_java ? env_java : java_home);
    if (!problem.empty())
      std::fprintf(stderr, "%s: cannot load the Java runtime: %s\n", row.program, problem.c_str());
  }
  if (rc != 0) {
    char version[40];
    // Three ints of at most 11 characters, two dots and the terminator make 36, so 40 is enough
    // for any version.
    std::snprintf(version, sizeof version, "%d.%d.%d", kJavaMajor, kJavaMinor, kJavaMicro);
    show_message(home, 1, kMessage1, version);
    std::printf("rc = %d\n", rc);
  }
  return leave(rc);
}

}  // namespace lda::setup
