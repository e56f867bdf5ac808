// The store's three command-line tools that the task pages start through taskrunner:
//   ldiftostore -i FILE -W OUT   loads an LDIF file into the directory (server stopped)
//   storetoldif -o FILE -W OUT   exports the directory to an LDIF file (mode 0600)
//   storetally -w OUT            gathers the store's statistics
// Each appends its progress and errors to OUT (created 0600, never through a link) and
// exits 0 on success, 1 when the work failed, 2 for a bad command line. Which tool a
// program is comes from LDA_STORETOOL at build time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "secure_file.h"
#include "srvadmin.h"

namespace {

enum class Tool { load, dump, tally };

#if LDA_STORETOOL == 1
constexpr Tool kTool = Tool::load;
constexpr const char* kName = "ldiftostore";
constexpr const char* kUsage =
    "usage: ldiftostore -i LDIF_FILE -W OUTPUT_FILE\n"
    "Loads the LDIF file into the directory; the server must be stopped.\n";
#elif LDA_STORETOOL == 2
constexpr Tool kTool = Tool::dump;
constexpr const char* kName = "storetoldif";
constexpr const char* kUsage =
    "usage: storetoldif -o LDIF_FILE -W OUTPUT_FILE\n"
    "Writes the directory's entries to the LDIF file (mode 0600).\n";
#else
constexpr Tool kTool = Tool::tally;
constexpr const char* kName = "storetally";
constexpr const char* kUsage =
    "usage: storetally -w OUTPUT_FILE\n"
    "Gathers the store's statistics so that searches use the best paths.\n";
#endif

struct Options {
  std::string file;
  std::string output;
};

// The file option and the output option of this tool; false on anything else.
bool parse(int argc, char** argv, Options& options) {
  const std::string fileOption = kTool == Tool::load ? "-i" : "-o";
  const std::string outputOption = kTool == Tool::tally ? "-w" : "-W";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return false;
    if (option == outputOption) {
      options.output = argv[++i];
    } else if (kTool != Tool::tally && option == fileOption) {
      options.file = argv[++i];
    } else {
      return false;
    }
  }
  return !options.output.empty() && (kTool == Tool::tally || !options.file.empty());
}

void say(int fd, const std::string& text) {
  const ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
}

int run(const Options& options, int out) {
  switch (kTool) {
    case Tool::load: {
      int state = SLAPD_STOPPED;
      if (slapd_run_state(&state) == SLAPD_SUCCESS && state != SLAPD_STOPPED) {
        say(out, std::string(kName) +
                     ": the directory server is running. Stop the server first (Server: start "
                     "or stop), then import again; start it once the import is done.\n");
        return SLAPD_LDIF_NOT_LOADED;
      }
      say(out, "Loading " + options.file + "\n");
      return slapd_db_create_from_LDIF(SLAPD_BACKEND_RDBM, options.file.c_str(), out, out);
    }
    case Tool::dump:
      return slapd_db_backup_to_LDIF(SLAPD_BACKEND_RDBM, options.file.c_str(), out, out);
    case Tool::tally:
      say(out, "Gathering the store's statistics\n");
      return slapd_perfboost();
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::cout << kUsage;
    return 0;
  }
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  const bool made = ::access(options.output.c_str(), F_OK) != 0;
  const int out =
      ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    std::cerr << kName << ": cannot write " << options.output << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  if (made) lda::keep_folder_owner(options.output);  // a root run's file is the folder's owner's
  const int rc = run(options, out);
  // The reason is above; a refused file is said in words, not by the library's code.
  say(out, rc == SLAPD_SUCCESS ? std::string(kName) + ": done\n"
           : rc == SLAPD_LDIF_NOT_LOADED
               ? std::string(kName) + ": nothing was loaded\n"
               : std::string(kName) + ": failed (code " + std::to_string(rc) + ")\n");
  ::close(out);
  return rc == SLAPD_SUCCESS ? 0 : 1;
}
