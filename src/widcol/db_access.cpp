// widcol's database parameters, connection and output.
#include <spawn.h>
#include <sys/wait.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config_line.h"
#include "ldap_user.h"
#include "ldtr.h"
#include "msgcore.h"
#include "stashutil.h"
#include "store_connection.h"
#include "widcol.h"

// Passed to the start command, so the child process sees the variables as setenv left them here,
// QUARNINSTANCE among them.
extern char** environ;

namespace lda::widcol {

namespace {

// Null until set_widcol_log is called; until then widcol_output writes to stderr alone.
std::FILE* widcol_log = nullptr;

// Lets a unique_ptr close the file on every return. The pointer does not call it for null, so
// fclose never gets a null file.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Which of the four keywords a file gave.
struct SeenKeywords {
  // Flags, and not a test for empty fields, record what was given, because inherit and
  // report_missing must know whether the keyword stood in the file.
  bool database = false, user = false, password = false, instance = false;
};

// Frees the decoded password on each return of keep_password, the refusals included.
struct StashBuffer {
  char* text = nullptr;
  ~StashBuffer() { _slapd_utils_free_buffer(text); }
};

// A value longer than its limit is refused, never cut.
int keep_value(std::string& field, const char* value, std::size_t limit, const char* keyword,
               const std::string& path, int line) {
  // A value of exactly limit characters is accepted. On refusal the field keeps what it held, and
  // the 1 ends the reading.
  if (std::strlen(value) > limit) {
    widcol_output(">>The value of %s in %s, line %d, is longer than %zu characters.\n", keyword,
                  path.c_str(), line, limit);
    return 1;
  }
  field = value;
  return 0;
}

// Decodes the stored form and keeps the clear text. Returns 90 when decoding fails and 1 when the
// password is too long; in both cases db.password is unchanged.
int keep_password(DbParameterBlock& db, const char* stored, const std::string& path, int line) {
  StashBuffer clear;
  if (_slapd_utils_decode_buffer(stored, &clear.text) != STASH_OK) return 90;
  // Decoding can succeed without producing a text; the stored word is then itself the password.
  const char* text = clear.text != nullptr ? clear.text : stored;
  // The limit applies to the clear text, since the stored form may differ in length.
  if (std::strlen(text) > kMaxPassword) {
    widcol_output(">>The password of dbuserpw in %s, line %d, is longer than %zu characters.\n",
                  path.c_str(), line, kMaxPassword);
    return 1;
  }
  db.password = text;
  return 0;
}

// One keyword line; 0 or the result that ends the reading.
int take_keyword(DbParameterBlock& db, SeenKeywords& seen, char** args, const std::string& path,
                 int line) {
  const char* keyword = args[0];
  if (strcasecmp(keyword, "dbuserpw") == 0) {
    // The value is masked here, while the other keywords are traced with theirs.
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "dbuserpw xxx\n");
    seen.password = true;
    return keep_password(db, args[1], path, line);
  }
  struct Field {
    const char* keyword;
    std::string* field;
    std::size_t limit;
    bool* seen;
  };
  // The limit npos means that dbinstance is never refused for its length.
  const Field fields[] = {
      {"databasename", &db.database, kMaxDatabaseName, &seen.database},
      {"dbuserid", &db.user, kMaxUserId, &seen.user},
      {"dbinstance", &db.instance, std::string::npos, &seen.instance},
  };
  for (const Field& f : fields) {
    if (strcasecmp(keyword, f.keyword) != 0) continue;
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "%s %s\n", keyword, args[1]);
    *f.seen = true;
    return keep_value(*f.field, args[1], f.limit, f.keyword, path, line);
  }
  // Other keywords are passed over, so lines meant for other readers of the configuration do not
  // stop the run.
  return 0;
}

// Goes through all the checks before returning, so one run names every missing keyword; the result
// is 80 if at least one is missing.
int report_missing(const SeenKeywords& seen) {
  const std::pair<bool, const char*> checks[] = {
      {seen.database, "databasename"},
      {seen.user, "dbuserid"},
      {seen.password, "dbuserpw"},
      {seen.instance, "dbinstance"},
  };
  int rc = 0;
  for (const auto& [present, keyword] : checks) {
    if (present) continue;
    std::fprintf(stderr, ">>Missing %s in the config file\n", keyword);
    rc = 80;
  }
  return rc;
}

// The keywords of one part of the file: the global lines, or one back end's.
struct Section {
  DbParameterBlock db;
  SeenKeywords seen;
  std::vector<std::string> suffixes;
};

// Fills sections in file order. The caller supplies the first one, for the global lines, because
// sections.back() needs an element. Returns 0, or the code that ended the reading.
int read_lines(std::FILE* file, const std::string& path, std::vector<Section>& sections,
               bool& any_line) {
  int line = 0;
  int error = 0;
  reset_config_line_reader(&line);
  char* args[CONFIG_MAX_ARGUMENTS + 1];
  while (char* text = read_config_line(file, &line, &error)) {
    if (text[0] == '#' || text[0] == '\0') continue;
    any_line = true;
    int count = 0;
    split_config_line(text, &count, args);
    // A line with an unusable word count is reported and skipped, but a keyword without a value,
    // below, ends the reading with 1.
    if (count < 1 || count > CONFIG_MAX_ARGUMENTS) {
      PrintMessage(0, MSG_KIND_ERROR, 10, path.c_str(), line);
      continue;
    }
    if (count == 1) {
      PrintMessage(0, MSG_KIND_ERROR, 11, path.c_str(), line);
      return 1;
    }
    // Fetched anew for each line: emplace_back may move the sections, so a reference must not
    // outlive the step that adds one.
    Section& current = sections.back();
    if (strcasecmp(args[0], "database") == 0) {
      // Only opens a new section; the word after "database" is not kept. A dbuserid before the
      // first such line is therefore global, and one after it belongs to that back end.
      sections.emplace_back();
    } else if (strcasecmp(args[0], "suffix") == 0) {
      current.suffixes.emplace_back(args[1]);
    } else if (int rc = take_keyword(current.db, current.seen, args, path, line)) {
      return rc;
    }
  }
  return error;
}

// Whether a back end holds a suffix of the directory: one that is not the change log's.
bool holds_directory(const Section& section) {
  // Case and spaces are removed before comparing, so "CN = ChangeLog" counts as the change log.
  // One other suffix is enough for true; a back end without suffixes gives false.
  for (const std::string& suffix : section.suffixes) {
    std::string key;
    for (char c : suffix)
      if (c != ' ') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "cn=changelog") return true;
  }
  return false;
}

// A keyword a back end lacks is the global one.
void inherit(Section& section, const Section& global) {
  // The database name is not inherited, because choose_section passes only sections that have
  // their own.
  if (!section.seen.user && global.seen.user) section.db.user = global.db.user;
  if (!section.seen.password && global.seen.password) section.db.password = global.db.password;
  if (!section.seen.instance && global.seen.instance) section.db.instance = global.db.instance;
  // The flags are merged after the copies, which test them; report_missing then counts a global
  // value as present.
  section.seen.user |= global.seen.user;
  section.seen.password |= global.seen.password;
  section.seen.instance |= global.seen.instance;
}

// The back end widcol works on (see read_db_parameters); the others that name a database
// go to others.
const Section& choose_section(std::vector<Section>& sections,
                              std::vector<DbParameterBlock>& others) {
  // These point into sections, which must not grow while they are in use. The returned reference
  // depends on sections in the same way.
  std::vector<Section*> named;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (!sections[i].seen.database) continue;
    inherit(sections[i], sections[0]);
    named.push_back(&sections[i]);
  }
  // The fallback is the last back end that names a database, or the global lines if none does.
  // With a change log, then A, then B, both holding directory suffixes, the loop below picks A,
  // and the change log and B become others.
  const Section* chosen = named.empty() ? &sections[0] : named.back();
  for (const Section* s : named) {
    if (holds_directory(*s)) {
      chosen = s;
      break;
    }
  }
  for (const Section* s : named)
    if (s != chosen) others.push_back(s->db);
  return *chosen;
}

// The start command's words: get_fully_qualified_quarnstart quotes them for a shell
// ('...' with '\'' for a quote); they are taken apart here and run without one.
std::vector<std::string> command_words(const char* command) {
  // For example 'it'\''s' becomes the one word it's: quoted it, an escaped quote, then quoted s,
  // with no blank between them to end the word.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (const char* p = command; *p != '\0'; ++p) {
    if (quoted) {
      if (*p == '\'') quoted = false;
      else word += *p;
    } else if (*p == '\'') {
      // in_word is set by the quote itself, so '' yields an empty word and is not lost.
      quoted = in_word = true;
    } else if (*p == '\\' && p[1] != '\0') {
      word += *++p;
      in_word = true;
    } else if (*p == ' ' || *p == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += *p;
      in_word = true;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(word);
  return words;
}

// Runs the instance's start command; its exit code, or -1 when it could not be run.
int run_start_command(const std::string& instance) {
  // The command text is released with free. If there is none, the bare name quarnstart is used,
  // which posix_spawnp looks up in PATH.
  std::unique_ptr<char, decltype(&std::free)> command(
      get_fully_qualified_quarnstart(instance.c_str()), &std::free);
  std::vector<std::string> words =
      command ? command_words(command.get()) : std::vector<std::string>{"quarnstart"};
  if (words.empty()) return -1;
  std::vector<char*> argv;
  // argv points into the strings of words, so words must stay unchanged until the process is
  // started.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; only EINTR is retried, so the child is still collected.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit code lies between 0 and 255, so -1 is free to mean a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs db.connection to be allocated already. Returns the raw DBX code, which init_db compares
// with DBX_CONNECTION_REFUSED before translating it.
int connect(DbParameterBlock& db) {
  return DBXConnect(db.connection, db.database.c_str(), DBX_NTS, db.user.c_str(), DBX_NTS,
                    db.password.c_str(), DBX_NTS);
}

}  // namespace

// The log stays the caller's: it is not closed here, and must remain open until it is replaced or
// the output ends.
void set_widcol_log(std::FILE* log) { widcol_log = log; }

void widcol_output(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // The first vfprintf uses up args, so the log needs its own copy.
  std::va_list copy;
  va_copy(copy, args);
  std::vfprintf(stderr, format, args);
  if (widcol_log != nullptr) {
    std::vfprintf(widcol_log, format, copy);
    // Flushed each time, so the text is not lost in the buffer if the process is killed.
    std::fflush(widcol_log);
  }
  va_end(copy);
  va_end(args);
}

// Returns -3 with the context untouched if the file cannot be opened, 80 for missing keywords, or
// the code that stopped read_lines.
int read_db_parameters(const std::string& path, MigrationContext& context) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) return -3;
  std::vector<Section> sections(1);
  bool any_line = false;
  int rc = read_lines(file.get(), path, sections, any_line);
  // Called before rc is examined, so it happens after a failed reading too.
  close_config_converter();
  // choose_section only appends, so the entries of an earlier reading must go first.
  context.other_databases.clear();
  const Section& chosen = choose_section(sections, context.other_databases);
  context.db = chosen.db;  // what was read, also when the reading stopped
  if (rc != 0) return rc;
  if (!any_line) {
    PrintMessage(0, MSG_KIND_WARNING, 71, path.c_str());
    report_missing(chosen.seen);
    return 80;
  }
  return report_missing(chosen.seen);
}

// Replaces an existing value. Returns 0, -1 when memory ran out, or errno for other failures.
int set_quarninstance_env(const DbParameterBlock& db) {
  if (setenv("QUARNINSTANCE", db.instance.c_str(), 1) == 0) return 0;
  int rc = errno == ENOMEM ? -1 : errno;
  std::fprintf(stderr, "putenv(\"QUARNINSTANCE=%s\"), rc = %d\n", db.instance.c_str(), rc);
  return rc;
}

// Changes user, allocates the handles and connects, with one more attempt after starting the
// instance. On failure the handles stay in context.db, where close_db frees them.
int init_db(MigrationContext& context) {
  DbParameterBlock& db = context.db;
  if (int rc = become_ldap_user(db.user.c_str(), db.password.c_str())) return rc;
  // Upper-cased only after become_ldap_user, which needs the name as configured; the SQL text and
  // catalogue queries use this form.
  db.user = lda::store::upper_case(db.user);
  int rc = DBXAllocEnv(&db.environment);
  if (rc == DBX_SUCCESS) rc = DBXAllocConnect(db.environment, &db.connection);
  if (rc == DBX_SUCCESS) {
    // Without this each statement would commit by itself, and a phase could no longer commit
    // together with its state update.
    rc = DBXSetConnectOption(db.connection, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF);
  }
  if (rc == DBX_SUCCESS) rc = connect(db);
  if (rc == DBX_CONNECTION_REFUSED) {
    std::fprintf(stderr, ">>Running \"quarnstart\" and  reconnect again!\n");
    int exit_code = run_start_command(db.instance);
    // Exit codes 0 and 6 both lead to the second attempt; other codes end with 80.
    if (exit_code != 0 && exit_code != 6) {
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "system ( \"quarnstart \") failed\n");
      PrintMessage(3, MSG_KIND_ERROR, 2010);
      return 80;
    }
    rc = connect(db);
  }
  if (rc == DBX_SUCCESS || rc == DBX_SUCCESS_WITH_INFO) db.connected = true;
  return dbx_to_ldap(rc);
}

std::vector<std::string> databases_holding(const MigrationContext& context,
                                           const std::string& table) {
  std::vector<std::string> found;
  const std::string name = lda::store::upper_case(table);
  // Works on a copy, so the handles and the upper-cased name do not reach the context.
  for (DbParameterBlock other : context.other_databases) {
    if (other.database == context.db.database && other.instance == context.db.instance) continue;
    // The instance is found through the environment, as for the database in use.
    setenv("QUARNINSTANCE", other.instance.c_str(), 1);
    other.user = lda::store::upper_case(other.user);
    if (DBXAllocEnv(&other.environment) == DBX_SUCCESS &&
        DBXAllocConnect(other.environment, &other.connection) == DBX_SUCCESS &&
        connect(other) == DBX_SUCCESS) {
      // A database that cannot be connected to is left out of the result.
      if (table_exists(other, name) == 1) found.push_back(other.database);
      DBXDisconnect(other.connection);
    }
    // The connection is freed before the environment it was allocated from.
    if (other.connection != nullptr) DBXFreeConnect(other.connection);
    if (other.environment != nullptr) DBXFreeEnv(other.environment);
  }
  // Puts back the instance of the database in use, which the loop replaced.
  setenv("QUARNINSTANCE", context.db.instance.c_str(), 1);
  return found;
}

// Commits, or rolls back when failed is set, then disconnects and frees the handles. Each step
// runs only if the one before succeeded, and the first failure is the result.
int close_db(MigrationContext& context, bool failed) {
  DbParameterBlock& db = context.db;
  int rc = DBX_SUCCESS;
  if (db.connected) {
    rc = DBXTransact(db.environment, db.connection, failed ? DBX_ROLLBACK : DBX_COMMIT);
    if (rc == DBX_SUCCESS) rc = DBXDisconnect(db.connection);
    if (rc == DBX_SUCCESS || rc == DBX_SUCCESS_WITH_INFO) rc = DBXFreeConnect(db.connection);
    if (rc == DBX_SUCCESS) rc = DBXFreeEnv(db.environment);
    db.connected = false;
    if (rc == DBX_SUCCESS) {
      db.connection = nullptr;
      db.environment = nullptr;
    }
    return dbx_to_ldap(rc);
  }
  // A connection that never succeeded still holds its handles.
  if (db.connection != nullptr) DBXFreeConnect(db.connection);
  if (db.environment != nullptr) DBXFreeEnv(db.environment);
  db.connection = nullptr;
  db.environment = nullptr;
  return 0;
}

}  // namespace lda::widcol
