// massload: loads a large LDIF file offline into the directory's relational store.
//
//   massload -i inputfile [options]        (usage() lists the options)
//
// It reads the server configuration as the server does (slapd32.conf through confkit, or the
// flat slapd.conf when Confkit is "off"), starts the store back end in its own process,
// reads the input twice (parent DNs, entries) into load files in the temporary directory,
// runs the load script (load_scripts.h) through the store's command line processor, and keeps
// the status file (status_file.h) so that a failed load is restarted by the next run.
//
// Run with the directory server stopped and no other program using the store; QUARNPATH
// (the directory of the quarn program) and QUARNCLP must be set: bin/quarnprofile sets both.
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acl_data.h"
#include "backend.h"
#include "bkinfo.h"
#include "config.h"
#include "config_line.h"
#include "dbx.h"
#include "dirclient_debug.h"
#include "eids.h"
#include "entry_pass.h"
#include "group_store.h"
#include "home.h"
#include "indexes.h"
#include "init.h"
#include "load_files.h"
#include "load_progress.h"
#include "load_scripts.h"
#include "msgcore.h"
#include "parent_dn_pass.h"
#include "pdn_tree.h"
#include "rdbm_backend.h"
#include "replication.h"
#include "schema_check.h"
#include "server_state.h"
#include "srvplugapi.h"
#include "status_file.h"
#include "store_apps.h"
#include "store_attr_info.h"
#include "store_connection.h"
#include "store_lock.h"
#include "store_password.h"
#include "utilcore_server.h"

namespace {

using namespace lda::massload;

constexpr int kSet = 3;
constexpr int kMaxErrors = 1000000;

enum Action { kParseAndLoad, kParseOnly, kLoadOnly };

struct Options {
  std::string input;
  std::string config_file;
  bool config_given = false;
  std::string admin_dn;
  std::string password;
  bool dn_given = false;
  bool password_given = false;
  bool recreate_indexes = false;
  bool drop_indexes = false;
  bool translate = false;
  bool nonrecoverable = false;
  bool verbose = false;
  int error_limit = kMaxErrors;
  std::string banner = "You have choosen the following options:\n";
};

// The run's counters.
struct Counts {
  long attempted = 0;
  long parsed = 0;
  long checked = 0;
  long written = 0;
  int errors = 0;
  long passed = 0;
};

// The options, on standard error after a misuse (exit 1), on standard output for --help
// (exit 0).
[[noreturn]] void usage(const char* program, bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "\nLoads directory data from input file.\n"
               "usage:\n"
               "    %s -i inputfile [options]\n"
               "where:\n"
               "    inputfile: name of file containing directory entries in LDIF format\n"
               "options:\n"
               "    -a load_action   load action mode (parse_and_load, parseonly, or loadonly)\n"
               "    -A process_ACL   ACL processing mode (fast, yes, or no)\n"
               "    -d level         set debug level to 'level' in LDAP library\n"
               "    -E number        limit parsing errors reported\n"
               "    -f configfile    slapd configuration file\n"
               "    -I drop_index    drop indexes before load (yes or no)\n"
               "    -L path          directory for temporary data\n"
               "    -n               load is non-recoverable\n"
               "    -N               load is non-recoverable\n"
               "    -R               remove temporary directory\n"
               "    -?               massload syntax help message (this message)\n"
               "    -s character     string delimiter character used for importing\n"
               "    -S schema_check  verify directory entries are valid (only, yes or no)\n"
               "    -v               run in verbose mode\n"
               "    -x               translate entry values to database code page, necessary\n"
               "                     only when stored in non UTF-8 databases (yes or no)\n"
               "    -X               translate entry values to database code page, necessary\n"
               "                     only when stored in non UTF-8 databases (yes or no)\n"
               "    -c recreate      re-create the indexes -I dropped after the load (yes or no)\n"
               "    -C recreate      the same as -c\n"
               "    -F configfile    the same as -f\n"
               "    -D dn            administrator DN to verify (with -w)\n"
               "    -w password      administrator password, or ? to be prompted for it\n",
               program);
  std::exit(asked ? 0 : 1);
}

bool one_of(const char* value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (strcasecmp(value, a) == 0) return true;
  return false;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && strcasecmp(v, value) == 0;
}

void put_env(const char* name, const char* value) {
  if (setenv(name, value, 1) != 0) std::exit(90);
}

void add_banner(Options& o, const char* format, const char* value) {
  int n = std::snprintf(nullptr, 0, format, value);
  std::string line(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(line.data(), line.size(), format, value);
  line.resize(static_cast<std::size_t>(n));
  o.banner += line;
}

// A password read from the terminal without echo.
std::string prompt_password() {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = STDIN_FILENO;
  const char prompt[] = "Enter password ==> ";
  ssize_t w = ::write(fd, prompt, sizeof prompt - 1);
  (void)w;
  termios old {};
  bool tty = ::tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string password;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') password += c;
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &old);
    w = ::write(fd, "\n", 1);
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return password;
}

// A -f path: one beginning with "/" lies below the installation home (unless it names the
// home already); any other is taken from the current directory.
std::string config_path(const char* given) {
  if (given[0] == '/') return lda::resolve_home_path(given);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return given;
  return std::string(cwd) + "/" + given;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) usage(argv[0], true);
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "R:L:A:a:s:S:D:d:F:f:I:i:X:x:C:c:?nNw:E:v")) != -1) {
    switch (c) {
      case 'i': o.input = optarg; add_banner(o, "-i: input file = %s\n", optarg); break;
      case 'a':
        if (!one_of(optarg, {"parse_and_load", "parseonly", "loadonly"})) usage(argv[0]);
        put_env("ACTION", optarg);
        break;
      case 'A':
        if (!one_of(optarg, {"fast", "yes", "no"})) usage(argv[0]);
        put_env("ACLCHECK", optarg);
        add_banner(o, "Acl loading mode = %s\n", optarg);
        break;
      case 'S':
        if (!one_of(optarg, {"no", "yes", "only"})) usage(argv[0]);
        put_env("SCHEMACHECK", optarg);
        add_banner(o, "Schema checking mode = %s\n", optarg);
        break;
      case 'L':
        put_env("LDAPIMPORT", optarg);
        add_banner(o, "Import directory = %s\n", optarg);
        break;
      case 'R':
        if (!one_of(optarg, {"yes", "no"})) usage(argv[0]);
        put_env("REMOVETMP", optarg);
        add_banner(o, "-R: Remove temp directory = %s\n", optarg);
        break;
      case 's':
        put_env("STRING_DELIMITER", optarg);
        add_banner(o, "-s: string delimiter = %s\n", optarg);
        break;
      case 'c':
      case 'C':
        if (!one_of(optarg, {"yes", "no"})) usage(argv[0]);
        o.recreate_indexes = strcasecmp(optarg, "yes") == 0;
        break;
      case 'I':
        if (!one_of(optarg, {"yes", "no"})) usage(argv[0]);
        o.drop_indexes = strcasecmp(optarg, "yes") == 0;
        break;
      case 'x':
      case 'X':
        if (!one_of(optarg, {"yes", "no"})) usage(argv[0]);
        o.translate = strcasecmp(optarg, "yes") == 0;
        break;
      case 'n':
      case 'N': o.nonrecoverable = true; o.banner += "-N: Non recoverable load\n"; break;
      case 'E': {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || n < 1 || n > kMaxErrors) usage(argv[0]);
        o.error_limit = static_cast<int>(n);
        add_banner(o, "-E: Parsing errors allowed = %s\n", optarg);
        break;
      }
      case 'd': {
        unsigned long level = std::strtoul(optarg, nullptr, 0);
        write_ldap_debug(static_cast<int>(read_ldap_debug() | level | 0xc8110000UL));
        add_banner(o, "-d: debug level = %s\n", optarg);
        break;
      }
      case 'f':
      case 'F': o.config_file = config_path(optarg); o.config_given = true; break;
      case 'D': o.admin_dn = optarg; o.dn_given = true; break;
      case 'w':
        o.password = std::strcmp(optarg, "?") == 0 ? prompt_password() : optarg;
        o.password_given = true;
        break;
      case 'v': o.verbose = true; o.banner += "-v: Verbose (this prompt)\n"; break;
      default: usage(argv[0]);
    }
  }
  if (o.input.empty() || optind != argc) usage(argv[0]);
  if (o.drop_indexes && !o.recreate_indexes) {
    // Dropped indexes that nothing makes again would leave every search of the store slow.
    std::fprintf(stderr,
                 "massload: -I yes drops the store's indexes before the load; give -c yes too, "
                 "so that they are made again after it.\n");
    std::exit(1);
  }
  return o;
}

// The -f argument that makes widcol read the flat configuration file at path: widcol
// takes a name beginning with "/" below the home unless it names the home already, so a
// file elsewhere is named from the current directory.
std::string widcol_config_argument(const std::string& path) {
  const std::string home = lda::installation_home() + "/";
  if (path.rfind(home, 0) == 0) return path;
  std::error_code ec;
  std::filesystem::path relative =
      std::filesystem::relative(path, std::filesystem::current_path(ec), ec);
  return ec || relative.empty() ? path : relative.string();
}

// The first "rdbm" back end of the list: the store massload loads.
Backend* first_store_backend() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_type != nullptr && std::strcmp(be->be_type, "rdbm") == 0) return be;
  return nullptr;
}

// Configures the store back ends for the load and runs their replica-list start.
int start_backends(Backend* first) {
  if (first->be_readonly) {
    PrintMessage(kSet, MSG_KIND_ERROR, 2004);
    return 2004;
  }
  int rc = 0;
  for (Backend* be = first; be != nullptr; be = be->be_next) {
    if (be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0) continue;
    set_current_backend(be);
    rc = configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD);
    if (rc != 0) PrintMessage(kSet, MSG_KIND_ERROR, 2048, "rdbm", rc);
  }
  if (rc != 0) return rc;
  // massload never starts replication threads.
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_repl != nullptr) be->be_repl->ri_repl_threads = 0;
  for (Backend* be = first; be != nullptr; be = be->be_next) {
    set_current_backend(be);
    if (be->be_dont_start == 0 && be->be_init_repl_list != nullptr) {
      Slapi_PBlock* pb = slapi_pblock_new();
      slapi_pblock_set(pb, SLAPI_BACKEND_REC, be);
      auto add = &AddReplica;
      slapi_pblock_set(pb, SLAPI_REPL_ADD_REPLICA_FN, reinterpret_cast<void*>(add));
      rc = be->be_init_repl_list(pb);
      slapi_pblock_destroy(pb);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// The run: everything after the options, so that the exit code is one return.
class Run {
 public:
  Run(Options options, const char* program) : o_(std::move(options)), program_(program) {}
  ~Run() { disconnect(); }
  int main();

 private:
  int start_up();
  int check_unfinished_load();
  int lock_store();
  int connect_store();
  void disconnect();
  int check_admin();
  int act_on_status_file();
  int check_parse_mode();
  void choose_tmp_dir();
  int confirm();
  int passes();
  int pass2();
  int finish_parse();
  int load();
  int access_control_stage();
  AclTables acl_tables() const;
  bool acl_files_known() const;
  int acl_files(AclPassCounts* acl);
  std::jthread acl_files_beside_load();
  bool recreate_indexes() const;
  int finish_run();
  void final_counts();
  ScriptSettings script_settings() const;
  std::function<void()> progress_ticker() const;
  void close_backend() {
    if (be_ != nullptr && be_->be_close != nullptr) be_->be_close(be_);
    be_ = nullptr;
  }

  Options o_;
  const char* program_;
  std::FILE* input_ = nullptr;
  bkinfo info_;
  Backend* be_ = nullptr;
  RdbmPrivate* store_ = nullptr;
  InputText text_;
  Counts counts_;
  bool acl_data_ = false;
  std::vector<int32_t> entry_eids_;  // the EIDs the entry pass gave, in file order
  Action action_ = kParseAndLoad;
  // The store's load lock, held from before the temporary directory is touched to the end
  // of the run; the loader processes the scripts start inherit it.
  std::optional<lda::store::StoreLock> lock_;
  bool remove_tmp_ = true;
  bool empty_input_ = false;
  bool restarted_ = false;  // this run restarted a load that had not finished
  // Serves the quarn commands of both scripts. A run that parses starts it beside the
  // parse, so that its start costs the load nothing.
  ScriptServer server_;
  // The access-control files written while the load script ran (acl_files_beside_load).
  bool acl_written_ = false;
  int acl_rc_ = 0;
  AclPassCounts acl_counts_;
};

int Run::main() {
  if (int rc = start_up(); rc != 0) return rc;
  if (action_ == kLoadOnly) {
    if (int rc = check_parse_mode(); rc != 0) return rc;
  }
  if (action_ != kLoadOnly || info_.recovery_reason == RECOVERY_LOAD_FAILED) {
    if (action_ != kLoadOnly) {
      int rc = passes();
      if (empty_input_) {  // a file without entries: nothing to load
        if (remove_tmp_) rm_dir(info_.tmp_dir);
        return 0;
      }
      if (rc != 0 || counts_.parsed != counts_.attempted || action_ == kParseOnly ||
          info_.schema_mode == SCHEMA_CHECK_ONLY)
        return rc != 0 ? rc : (counts_.parsed != counts_.attempted ? -1 : 0);
    } else {
      // A restart writes the script again, with restart commands where a load stopped.
      if (int rc = finish_parse(); rc != 0) return rc;
    }
  }
  if (action_ == kLoadOnly) {
    // Without the entry pass the tree is built here, for the propagation after the load,
    // and the third pass itself looks for access-control data in the file (and counts the
    // entries), in the mode the parse run had.
    int errors = 0;
    if (int rc = parent_dn_pass(be_, &info_, input_, text_, &errors); rc != 0) return rc;
    acl_data_ = true;
  }
  int rc = load();
  if (rc != 0) return rc;
  rc = access_control_stage();
  if (rc == 0) rc = finish_run();
  close_backend();
  return rc;
}

int Run::start_up() {
  bool flat = env_is("Confkit", "off");
  if (!o_.config_given)
    o_.config_file = lda::installation_home() + (flat ? "/etc/slapd.conf" : "/etc/slapd32.conf");
  utilcore_thread_key();
  // A file that cannot be opened is told apart from one the version check refuses (which
  // has printed its own message): each failure names its reason.
  int readable = ::open(o_.input.c_str(), O_RDONLY | O_CLOEXEC);
  int open_error = errno;
  if (readable >= 0) {
    struct stat st {};
    if (::fstat(readable, &st) != 0 || S_ISDIR(st.st_mode)) {
      open_error = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(readable);
      readable = -1;
    }
  }
  if (readable >= 0) ::close(readable);
  input_ = readable >= 0 ? open_ldif_input(o_.input.c_str()) : nullptr;
  if (input_ == nullptr) {
    PrintMessage(kSet, MSG_KIND_ERROR, 2044, "massload", o_.input.c_str());
    if (readable < 0)
      std::fprintf(stderr, "Cannot open %s: %s\n", o_.input.c_str(), std::strerror(open_error));
    else
      std::fprintf(stderr, "%s: its version line names another version than 1\n",
                   o_.input.c_str());
    return 1;
  }
  if (std::getenv("QUARNPATH") == nullptr || std::getenv("QUARNCLP") == nullptr) {
    const std::string profile = lda::installation_home() + "/bin/quarnprofile";
    std::fprintf(stderr,
                 "massload: the store's environment is not set (QUARNPATH, QUARNCLP); source "
                 "its profile in this shell first:\n  . %s\n",
                 profile.c_str());
    return -1;
  }
  init();
  enable_config_xlate();
  int restart = failure_recovery(info_);
  int rc = flat ? read_config(o_.config_file.c_str(), 0, 1, restart, CALLER_MASSLOAD)
                : read_config32(o_.config_file.c_str(), 0, 1, restart, CALLER_MASSLOAD);
  be_ = first_store_backend();
  if (rc != 0 || be_ == nullptr) return 1;
  if (flat && o_.config_given) info_.flat_config = widcol_config_argument(o_.config_file);
  store_ = rdbm_private(be_);
  if (store_ == nullptr) return 1;
  if (int rc2 = lock_store(); rc2 != 0) return rc2;
  // Only once the store is ours: a load still running is named as the lock's holder, not
  // taken for one that stopped.
  if (int rc2 = check_unfinished_load(); rc2 != 0) return rc2;
  // Other programs are looked for before the start, which already writes to the store.
  unsigned flags = 0;
  rc = get_apps(store_->database.c_str(), &flags);
  if (rc != 0) {
    std::fprintf(stderr, "get_apps() failed!, rc=%d", rc);
    return rc;
  }
  if ((flags & 0xd) != 0) {
    PrintMessage(kSet, MSG_KIND_ERROR, 2074, "massload");
    return 80;
  }
  if (start_backends(be_) != 0) {
    close_backend();
    return 1;
  }
  info_.backend = be_;
  if (int rc2 = connect_store(); rc2 != 0) return rc2;
  if (int rc2 = member_grp_list_init(info_.store, info_.groups); rc2 != 0) return rc2;
  if (int rc2 = group_desc_list_init(info_.store, info_.groups); rc2 != 0) return rc2;
  info_.schema_mode = env_is("SCHEMACHECK", "yes")    ? SCHEMA_CHECK_YES
                      : env_is("SCHEMACHECK", "only") ? SCHEMA_CHECK_ONLY
                                                      : SCHEMA_CHECK_NO;
  if (int rc2 = check_admin(); rc2 != 0) return rc2;
  info_.acl_mode = env_is("ACLCHECK", "no")    ? ACL_MODE_NONE
                   : env_is("ACLCHECK", "yes") ? ACL_MODE_PER_ENTRY
                                               : ACL_MODE_FAST;
  if (const char* sort = std::getenv("QUARNSORTTMP")) info_.load_clause = std::string("USING ") + sort;
  action_ = env_is("ACTION", "loadonly")    ? kLoadOnly
            : env_is("ACTION", "parseonly") ? kParseOnly
                                            : kParseAndLoad;
  if (int rc2 = act_on_status_file(); rc2 != 0) return rc2;
  choose_tmp_dir();
  remove_tmp_ = !env_is("REMOVETMP", "no");
  const char* delimiter = std::getenv("STRING_DELIMITER");
  if (delimiter != nullptr && *delimiter != '\0' &&
      std::strchr("\"%&'()*,./:;<>?|", delimiter[0]) != nullptr && delimiter[0] != ',') {
    // "," separates the fields of a load file, so it cannot enclose them too.
    text_.delimiter = delimiter[0];
    text_.delimiter_is_default = false;
  }
  text_.translate = o_.translate;
  if (int rc2 = confirm(); rc2 != 0) return rc2;
  if (info_.schema_mode == SCHEMA_CHECK_ONLY) info_.acl_mode = ACL_MODE_NONE;
  return 0;
}

// A load that did not finish (killed, or failed) goes on only with the file it was loading:
// the rows in the store and the work folder are that file's, and its access-control stage
// reads the file again. A run with another file is refused before anything is touched,
// saying how to finish the first or clear it. The file's full path is recorded for the
// status file this run writes.
int Run::check_unfinished_load() {
  char* full = ::realpath(o_.input.c_str(), nullptr);
  std::string input = full != nullptr ? full : o_.input;
  std::free(full);
  const bool goes_on =
      info_.recovery_reason == RECOVERY_LOAD_FAILED ||
      (info_.recovery_reason == RECOVERY_PARSE_ONLY && env_is("ACTION", "loadonly"));
  if (goes_on && !info_.input_file.empty() && info_.input_file != input) {
    const bool loading = info_.recovery_reason == RECOVERY_LOAD_FAILED;
    std::fprintf(stderr,
                 "massload: the %s of %s has not finished (%s says so), so %s is not loaded.\n"
                 "Finish it first: massload -i %s (with the options it had; it goes on where it "
                 "stopped).\n"
                 "Or clear it: %sremove %s and %s, then run massload -i %s again.\n",
                 loading ? "load" : "parse-only run", info_.input_file.c_str(),
                 info_.status_file.c_str(), input.c_str(), info_.input_file.c_str(),
                 loading ? "restore the store from a backup made before that load (restoretask), "
                           "then "
                         : "",
                 info_.status_file.c_str(), info_.tmp_dir.c_str(), o_.input.c_str());
    return 1;
  }
  info_.input_file = input.find('\n') == std::string::npos ? input : std::string();
  return 0;
}

// A second massload, a restore, a widening or a serverhost on the same database would
// garble this run's load files or half-apply both: the load is refused before anything is
// touched while another holds the database, while a restore of the home is pending (its
// next run would replace what is loaded), or while a widening of the database has not
// finished (its table may be gone, its rows in widcol's temporary table).
int Run::lock_store() {
  const std::string& instance =
      store_->instance.empty() ? lda::store::current_instance() : store_->instance;
  try {
    lock_ = lda::store::lock_store_database(
        lda::store::database_path(lda::store::upper_case(instance), store_->database),
        lda::store::StoreWriter::load);
  } catch (const lda::store::StoreError& e) {
    std::fprintf(stderr, "massload: %s. Massload aborts.\n", e.what());
    return 80;
  }
  return 0;
}

int Run::connect_store() {
  if (store_ == nullptr) return 1;
  info_.store.entry_table = store_->entry_table;
  info_.store.member_group_table = store_->member_group_table;
  info_.store.group_desc_table = store_->group_desc_table;
  attr_info_set_schema(store_->schema.c_str());
  if (DBXAllocEnv(&info_.store.env) != DBX_SUCCESS ||
      DBXAllocConnect(info_.store.env, &info_.store.hdbc) != DBX_SUCCESS)
    return 90;
  if (DBXConnect(info_.store.hdbc, store_->database.c_str(), DBX_NTS, store_->user.c_str(),
                 DBX_NTS, store_->password.c_str(), DBX_NTS) != DBX_SUCCESS) {
    // Without a connection the run goes on; the steps that need the store fail.
    DBXFreeConnect(info_.store.hdbc);
    info_.store.hdbc = nullptr;
    return 0;
  }
  info_.context.sc_backend = be_;
  info_.context.sc_hdbc = info_.store.hdbc;
  info_.context.sc_entry_table = info_.store.entry_table.c_str();
  // A column widcol widened takes values up to its new length: the store's record of each
  // table's length counts, not the schema's.
  if (attr_info_use_table_lengths(info_.store.hdbc) != 0) {
    std::fprintf(stderr, "massload: the store's record of its column lengths cannot be read. "
                         "Massload aborts.\n");
    return 80;
  }
  return 0;
}

void Run::disconnect() {
  // The DN cache's statement belongs to the connection: it goes first.
  store_context_release(&info_.context);
  if (info_.store.hdbc != nullptr) {
    DBXDisconnect(info_.store.hdbc);
    DBXFreeConnect(info_.store.hdbc);
    info_.store.hdbc = nullptr;
  }
  if (info_.store.env != nullptr) {
    DBXFreeEnv(info_.store.env);
    info_.store.env = nullptr;
  }
  if (input_ != nullptr) std::fclose(input_);
  input_ = nullptr;
}

int Run::check_admin() {
  if (!o_.dn_given || !o_.password_given) return 0;
  bool dn_ok = false;
  if (be_->be_root_dn != nullptr) {
    DnNormalized* a = dn_normalize_esc(o_.admin_dn.c_str());
    DnNormalized* b = dn_normalize_esc(be_->be_root_dn);
    dn_ok = a != nullptr && b != nullptr && a->rc == 0 && b->rc == 0 &&
            std::strcmp(a->dn_case, b->dn_case) == 0;
    dn_normalized_free(a);
    dn_normalized_free(b);
  }
  const char* stored = be_->be_root_pw != nullptr ? be_->be_root_pw : "";
  bool pw_ok = !o_.password.empty() &&
               verify_password(o_.password.data(), static_cast<int>(o_.password.size()), stored,
                               static_cast<int>(std::strlen(stored)), 0) == 0;
  if (dn_ok && pw_ok) return 0;
  PrintMessage(kSet, MSG_KIND_ERROR, 2073, "massload");
  return 49;
}

int Run::act_on_status_file() {
  if (info_.recovery_reason == RECOVERY_LOAD_FAILED) {
    std::printf("Failure detected in %s.\n Massload will try to restart load operations.\n"
                "\"ACTION\"  is set to LOADONLY\n",
                info_.status_file.c_str());
    action_ = kLoadOnly;
  } else if (info_.recovery_reason == RECOVERY_PARSE_ONLY && action_ != kLoadOnly) {
    std::string backup = info_.status_file + "." + info_.status_time;
    std::printf("Parse only option was chosen last time and detected in %s. But \"ACTION\" is "
                "not LOADONLY\nMassload will backup the status file to %s.%s.\n",
                info_.status_file.c_str(), info_.status_file.c_str(), info_.status_time.c_str());
    if (std::rename(info_.status_file.c_str(), backup.c_str()) != 0) {
      std::fprintf(stderr, "rename %s failed. Massload aborts.\n", info_.status_file.c_str());
      close_backend();
      return 80;
    }
    info_.recovery_reason = RECOVERY_NONE;
  }
  if (action_ == kLoadOnly && !status_file_exists(info_)) {
    std::printf("Load only option is chosen but \nparse only option was not chosen last run.\n "
                "%s is not found. Massload will abort.\n",
                info_.status_file.c_str());
    return 1;
  }
  if (action_ == kLoadOnly) {
    int rc = stream_in_status_file(info_);
    if (rc != 0) {
      std::printf("stream_in_status_file failed\n");
      close_backend();
      return rc;
    }
  }
  return 0;
}

// A load-only run loads what a parse run wrote: it must apply access control in the mode
// that run parsed with. Nothing is changed when it does not.
int Run::check_parse_mode() {
  std::optional<int> parsed = read_acl_record(info_);
  if (!parsed) {
    std::fprintf(stderr,
                 "%s/%s does not say which access-control mode (-A, ACLCHECK) the files in %s "
                 "were parsed with. Massload will abort; remove %s and run massload again to "
                 "parse the file anew.\n",
                 info_.tmp_dir.c_str(), kAclRecordFile, info_.tmp_dir.c_str(),
                 info_.status_file.c_str());
    return 1;
  }
  if (*parsed != info_.acl_mode) {
    std::fprintf(stderr,
                 "The files in %s were parsed with ACLCHECK=%s, but this run has ACLCHECK=%s. "
                 "Massload will abort; run it again with -A %s.\n",
                 info_.tmp_dir.c_str(), acl_mode_name(*parsed), acl_mode_name(info_.acl_mode),
                 acl_mode_name(*parsed));
    return 1;
  }
  return 0;
}

void Run::choose_tmp_dir() {
  std::string wanted = env_or("LDAPIMPORT", (lda::installation_home() + "/var/ldapimport").c_str());
  if (info_.tmp_dir.empty() || info_.tmp_dir == wanted) {
    info_.tmp_dir = wanted;
    return;
  }
  if (action_ == kLoadOnly) {
    std::fprintf(stderr,
                 "LADPIMPORT directory is not consistent with the directory in %s. "
                 "ACTION=LOADONLY.  Massload will use %s in %s\n",
                 info_.status_file.c_str(), info_.tmp_dir.c_str(), info_.status_file.c_str());
  } else {
    std::fprintf(stderr,
                 "LADPIMPORT directory is not consistent with the directory in %s.\nMassload "
                 "will use %s\n",
                 info_.status_file.c_str(), wanted.c_str());
    info_.tmp_dir = wanted;
  }
}

int Run::confirm() {
  if (!o_.verbose) return 0;
  add_banner(o_, "-f: configuration file = \n\t%s\n", o_.config_file.c_str());
  o_.banner += o_.recreate_indexes ? "Indexes will be recreated after the load\n"
                                   : "Indexes will not be recreated after loading\n";
  o_.banner += o_.drop_indexes ? "Indexes will be dropped before loading\n"
                               : "Indexes will not be dropped before loading\n";
  o_.banner += action_ == kLoadOnly    ? "Action is LOADONLY.\n"
               : action_ == kParseOnly ? "Action is PARSEONLY.\n"
                                       : "Action is PARSE Then LOAD.\n";
  std::printf("%sIs this correct? <y|n> ", o_.banner.c_str());
  std::fflush(stdout);
  char word[64] = {};
  if (std::scanf("%63s", word) != 1 || (word[0] != 'y' && word[0] != 'Y')) return -1;
  return 0;
}

int Run::passes() {
  if (info_.schema_mode != SCHEMA_CHECK_ONLY) {
    if (int rc = create_tmp_directory(info_.tmp_dir); rc != 0) return rc;
    if (action_ == kParseAndLoad) server_.start(info_.tmp_dir);
  }
  std::printf("Extracting parent dns ...\n");
  std::fflush(stdout);
  int errors = 0;
  int rc = parent_dn_pass(be_, &info_, input_, text_, &errors);
  if (rc != 0) return rc;
  if (errors > 0) {
    std::fprintf(stderr, "%d errors were detected, program terminating\n", errors);
    return -1;
  }
  lookup_tree_eids(info_.store, &info_);
  std::rewind(input_);
  if (be_->be_root_dn != nullptr) {
    DnNormalized* forms = dn_normalize_esc(be_->be_root_dn);
    if (forms == nullptr) return 90;
    info_.admin_dn = forms->rc == 0 ? forms->dn_case : be_->be_root_dn;
    dn_normalized_free(forms);
  }
  if (int rc2 = get_next_eid(info_.store, &info_.next_eid); rc2 != 0) return rc2;
  info_.delimiter = text_.delimiter;
  info_.translate = text_.translate;
  if (int rc2 = pass2(); rc2 != 0) return rc2;
  if (counts_.attempted == 0 && counts_.errors == 0) {
    PrintMessage(kSet, MSG_KIND_PROGRESS, 2056, 0L, 0L);
    empty_input_ = true;
    return 0;
  }
  return finish_parse();
}

int Run::pass2() {
  std::printf("Parsing Entries ...\n");
  std::fflush(stdout);
  AttributeRules rules;
  rules.known = [](const char* type) { return attr_get_info(type) != nullptr; };
  rules.binary = [](const char* type) {
    const attr_info* a = attr_get_info(type);
    return a != nullptr && (a->ai_syntax & ATTR_SYNTAX_BINARY) != 0;
  };
  EntryPassCounts pass;
  const bool writes = info_.schema_mode != SCHEMA_CHECK_ONLY;
  auto consume = [&](AssembledEntry& entry) -> int {
    const char* dn = entry.entry->e_dn;
    bool failed = false;
    info_.why.clear();
    // The catalogue's lines name the entry and the result; this one says why in words.
    const auto say_why = [&] {
      if (!info_.why.empty())
        std::fprintf(stderr, "Entry %s cannot be loaded: %s.\n", dn, info_.why.c_str());
    };
    int expanded = info_.schema_mode != SCHEMA_CHECK_NO ? expand_rdn(entry.entry.get()) : 0;
    if (expanded != 0) {
      if (entry.last)
        std::printf("expand_rdn failed at %s, rc = %d\n", dn, expanded);
      else
        std::fprintf(stderr, "Invalid DN:%s at line %d\n", dn, entry.line);
      ++counts_.errors;
      failed = true;
    } else if (info_.schema_mode != SCHEMA_CHECK_NO) {
      std::string why;
      int rc = ldcf_api_schema_check(entry.entry.get(), &why);
      if (rc != 0) std::fprintf(stderr, "Entry %s: %s.\n", dn, why.c_str());
      if (rc == 0 && info_.schema_mode == SCHEMA_CHECK_ONLY)
        rc = check_entry_only(be_, &info_, entry);
      if (rc != 0) {
        PrintMessage(kSet, MSG_KIND_ERROR, 2033, dn);
        if (entry.last)
          std::fprintf(stderr, "Entry %s above line %d failed schema check\n", dn, entry.line);
        else
          std::fprintf(stderr, "Entry %s above line %d failed schema check,rc=%d\n", dn,
                       entry.line, rc);
        say_why();
        ++counts_.errors;
        failed = true;
      } else {
        ++counts_.checked;
      }
    }
    if (!failed && writes) {
      int rc = rdbm_attr_encode_pwd_secretkey(&info_.context, entry.entry.get());
      if (rc == 0) rc = parse_entry(be_, &info_, entry);
      if (rc != 0) {
        PrintMessage(kSet, MSG_KIND_ERROR, 2053, dn);
        if (entry.last)
          std::fprintf(stderr, "Entry %s above line %d cannot be parsed\n", dn, entry.line);
        else
          std::fprintf(stderr, "Entry %s above line %d cannot be parsed, rc=%d\n", dn,
                       entry.line, rc);
        say_why();
        ++counts_.errors;
        failed = true;
      } else {
        ++counts_.written;
      }
    }
    if (!failed) ++counts_.parsed;
    if (!failed && writes) entry_eids_.push_back(static_cast<int32_t>(entry.entry->e_id));
    if (pass.attempted % 1000 == 0) {
      if (info_.schema_mode != SCHEMA_CHECK_NO)
        PrintMessage(kSet, MSG_KIND_PROGRESS, 2055, counts_.checked, pass.attempted);
      if (writes) PrintMessage(kSet, MSG_KIND_PROGRESS, 2054, counts_.written, pass.attempted);
    }
    // Once a load file cannot be written (a full file system) no later entry can be.
    if (info_.write_failed) return -1;
    return counts_.errors + pass.errors >= o_.error_limit ? -1 : 0;
  };
  int rc = entry_pass(input_, text_, rules, consume, &pass);
  counts_.attempted = pass.attempted;
  counts_.errors += pass.errors;
  acl_data_ = pass.acl_data;
  if (rc != 0 && rc != -1) return rc;
  return bulk_print_nested_group(info_.groups, load_file_path(&info_, kGroupDescFile),
                                 [this] { return close_handles(&info_); });
}

// On a terminal, the load's progress once a second while a script runs; elsewhere nothing,
// so that what massload writes to a file or a pipe stays as it was.
std::function<void()> Run::progress_ticker() const {
  if (!::isatty(STDOUT_FILENO)) return {};
  auto progress = std::make_shared<LoadProgress>(info_.tmp_dir);
  return [progress] { progress->show(stdout); };
}

ScriptSettings Run::script_settings() const {
  ScriptSettings s;
  s.database = store_->database;
  s.user = store_->user;
  s.instance = store_->instance;
  s.entry_table = store_->entry_table;
  s.desc_table = store_->desc_table;
  s.grp_desc_table = store_->group_desc_table;
  s.source_table = store_->source_table;
  s.delimiter = info_.delimiter;
  s.load_clause = info_.load_clause;
  s.nolog_clause = o_.nonrecoverable ? "NONRECOVERABLE" : " ";
  s.fast_acl = info_.acl_mode == ACL_MODE_FAST;
  s.restart = info_.recovery_reason == RECOVERY_LOAD_FAILED;
  s.hdbc = info_.store.hdbc;
  return s;
}

int Run::finish_parse() {
  if (action_ != kLoadOnly) {
    if (info_.schema_mode != SCHEMA_CHECK_NO)
      PrintMessage(kSet, MSG_KIND_WARNING, 2055, counts_.checked, counts_.attempted);
    if (info_.schema_mode != SCHEMA_CHECK_ONLY)
      PrintMessage(kSet, MSG_KIND_WARNING, 2054, counts_.written, counts_.attempted);
    if (close_handles(&info_) != 0) {
      std::printf("close_handles failed !\n");
      return 1;
    }
    if (counts_.errors > 0) {
      std::fprintf(stderr, "%d errors detected\n", counts_.errors);
      if (counts_.errors > o_.error_limit) {
        std::fprintf(stderr, "terminating program !!\n");
        return -1;
      }
    }
  }
  // Any error of the file, also a line outside every entry, leaves the store as it was:
  // refused before the load script makes the attribute tables its files need.
  if (counts_.parsed != counts_.attempted || counts_.errors > 0) {
    report_too_long(info_);
    return -1;
  }
  info_.script_file = tmp_path(info_, store_->database + ".sh");
  info_.acl_script_file = tmp_path(info_, store_->database + "_acls.sh");
  if (info_.schema_mode != SCHEMA_CHECK_ONLY) {
    if (int rc = create_load_tables_script(script_settings(), info_, info_.script_file); rc != 0)
      return rc;
    if (action_ != kLoadOnly) {
      if (int rc = write_acl_record(info_, info_.acl_mode); rc != 0) return rc;
    }
  }
  if (action_ == kParseOnly) {
    info_.acl_mode = ACL_MODE_NONE;
    if (stream_out_status_file(info_, RECOVERY_PARSE_ONLY) != 0) {
      std::fprintf(stderr, "stream_out_status_file failed(parse only).Massload aborts.\n");
      return 80;
    }
  }
  return 0;
}

int Run::load() {
  if (action_ == kLoadOnly) {
    info_.script_file = tmp_path(info_, store_->database + ".sh");
    info_.acl_script_file = tmp_path(info_, store_->database + "_acls.sh");
  }
  if (o_.drop_indexes && info_.recovery_reason != RECOVERY_LOAD_FAILED) {
    if (int rc = drop_indexes(info_.store.hdbc, store_->schema); rc != 0) return rc;
  }
  // Written before the script runs, so that a kill inside it still leaves the restart point.
  if (write_status_file(info_, RECOVERY_LOAD_FAILED) != 0) return 80;
  int rc = 0;
  {
    std::jthread acl = acl_files_beside_load();
    rc =
        run_script(info_.script_file, info_.tmp_dir, store_->password, progress_ticker(), &server_);
  }
  if (rc == 0) rc = read_load_rc(info_);
  if (rc != 0) {
    std::fprintf(stderr,
                 "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!! %s failed!  rc = %d.\n"
                 "!! The status file %s is created\n!! and temp directory %s will not be "
                 "removed.\n!! See quarnload.log in %s for details.\n!! If the quarnload.log is "
                 "not found, the script\n!! failed due to database connection related "
                 "failures.\n!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n",
                 info_.script_file.c_str(), rc, info_.status_file.c_str(), info_.tmp_dir.c_str(),
                 info_.tmp_dir.c_str());
    info_.acl_mode = ACL_MODE_NONE;
    if (stream_out_status_file(info_, RECOVERY_LOAD_FAILED) != 0)
      std::fprintf(stderr, "stream_out_status_file failed(load failed). Massload aborts.\n");
    be_ = nullptr;  // the back end is not closed after a failed script
    return rc;
  }
  // The loads are done. The status file stays until the stages after them are done too: a
  // rerun finds every file loaded and goes on with them.
  restarted_ = info_.recovery_reason == RECOVERY_LOAD_FAILED;
  info_.stage = "indexes, access control and owners";
  if (stream_out_status_file(info_, RECOVERY_LOAD_FAILED) != 0) {
    std::fprintf(stderr, "stream_out_status_file failed(load done). Massload aborts.\n");
    return 80;
  }
  info_.recovery_reason = RECOVERY_NONE;
  if (recreate_indexes() && info_.acl_mode != ACL_MODE_FAST) {
    if (int rc = create_indexes(info_.store.hdbc); rc != 0) return rc;
  }
  return 0;
}

// A rerun after a run that dropped the indexes makes them again, whatever its -c: the
// saved list (INDEX_INFO) says they are due.
bool Run::recreate_indexes() const {
  return o_.recreate_indexes || (restarted_ && index_list_saved(info_.store.hdbc));
}

// Every stage has finished: the status file and the temporary directory go.
int Run::finish_run() {
  if (status_file_exists(info_) && std::remove(info_.status_file.c_str()) != 0) {
    std::fprintf(stderr, "remove status file %s failed.\n", info_.status_file.c_str());
    return 80;
  }
  if (remove_tmp_ && rm_dir(info_.tmp_dir) != 0) std::exit(1);
  return 0;
}

AclTables Run::acl_tables() const {
  return AclTables{store_->desc_table,
                   store_->source_table,
                   store_->acl_prop_table,
                   store_->owner_prop_table,
                   store_->schema + "." + kRdbmAclPermTable,
                   store_->schema + "." + kRdbmEntryOwnerTable};
}

// After this run's entry pass the entries' EIDs are known in file order.
bool Run::acl_files_known() const {
  return action_ != kLoadOnly && !entry_eids_.empty() &&
         static_cast<long>(entry_eids_.size()) == counts_.attempted;
}

// The access-control pass: the fast files, or the per-entry rows. A file without
// access-control data needs no third reading in fast mode when the EIDs are known. A run
// without the entry pass (load only, restart) looks each entry up in the store.
int Run::acl_files(AclPassCounts* acl) {
  const bool known = acl_files_known();
  if (known && !acl_data_ && info_.acl_mode == ACL_MODE_FAST)
    return write_plain_sources(&info_, entry_eids_, acl);
  return access_control_pass(&info_, acl_tables(), input_, text_, known ? &entry_eids_ : nullptr,
                             acl);
}

// The fast files of a fresh load whose EIDs are known need nothing of the store: a thread
// writes them while the load script runs, and the main thread, which only waits for the
// script meanwhile, touches none of what the pass uses until it has joined. A restart
// first clears what the killed run left, so it writes them after the load, as any other
// mode does.
std::jthread Run::acl_files_beside_load() {
  if (info_.acl_mode != ACL_MODE_FAST || info_.recovery_reason == RECOVERY_LOAD_FAILED ||
      !acl_files_known())
    return {};
  acl_written_ = true;
  return std::jthread([this, be = be_] {
    set_current_backend(be);
    try {
      acl_rc_ = acl_files(&acl_counts_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "massload: the access-control files: %s.\n", e.what());
      acl_rc_ = 80;
    }
  });
}

int Run::access_control_stage() {
  if (action_ == kLoadOnly) counts_.written = counts_.attempted;
  if (info_.acl_mode == ACL_MODE_NONE) return 0;
  const AclTables tables = acl_tables();
  int rc = 0;
  // A run killed inside this stage may have applied part of it: this load's rows of the
  // access-control tables go, and the stage runs again from its start.
  if (restarted_) {
    if (int rc2 = clear_acl_rows(&info_, tables, info_.acl_mode == ACL_MODE_FAST); rc2 != 0)
      return rc2;
  }
  if (info_.acl_mode == ACL_MODE_PER_ENTRY && !acl_data_) {
    counts_.passed = counts_.attempted;
  } else {
    AclPassCounts acl = acl_counts_;
    rc = acl_written_ ? acl_rc_ : acl_files(&acl);
    if (rc != 0) return rc;
    counts_.attempted = acl.attempted;
    counts_.passed = acl.passed;
    if (action_ == kLoadOnly) counts_.written = counts_.attempted;
    if (info_.acl_mode == ACL_MODE_FAST) {
      rc = create_acl_script(script_settings(), info_, acl.file_flags, info_.acl_script_file);
      if (rc == 0)
        rc = run_script(info_.acl_script_file, info_.tmp_dir, store_->password, progress_ticker(),
                        &server_);
      if (rc != 0) {
        std::fprintf(stderr, "%s failed!  rc = %d. The temporary directory %s is kept.\n",
                     info_.acl_script_file.c_str(), rc, info_.tmp_dir.c_str());
        return rc;
      }
      if (recreate_indexes()) {
        if (int rc2 = create_indexes(info_.store.hdbc); rc2 != 0) return rc2;
      }
    }
  }
  // The tree's new nodes get the EIDs the load gave them.
  lookup_tree_eids(info_.store, &info_);
  if (propagate_sources(&info_, tables) != 0) {
    std::fprintf(stderr, "The access-control and owner sources could not be propagated.\n");
    rc = 80;
  }
  final_counts();
  return rc;
}

void Run::final_counts() {
  if (counts_.passed == counts_.attempted) {
    PrintMessage(kSet, MSG_KIND_WARNING, 2056, counts_.passed, counts_.attempted);
    std::fprintf(stderr, "%ld entries loaded sucessfully\n", counts_.written);
  } else {
    std::fprintf(stderr, "%ld entries passed ACL processing out of %ld attempts\n",
                 counts_.passed, counts_.attempted);
    std::fprintf(stderr, "%ld entries loaded sucessfully with %ld ACL definitions ignored\n",
                 counts_.written, counts_.attempted - counts_.passed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  InitPrintMessage();
  Options options = parse_options(argc, argv);
  try {
    Run run(std::move(options), argv[0]);
    return run.main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "massload: %s. Massload aborts.\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "massload: an unexpected failure. Massload aborts.\n");
  }
  return 80;
}
