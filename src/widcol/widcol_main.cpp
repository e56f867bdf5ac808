// widcol: widens the value column of one attribute table of the store (widcol.h). Run by
// an administrator with the directory server stopped.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dirclient_debug.h"
#include "home.h"
#include "msgcore.h"
#include "store_lock.h"
#include "widcol.h"

namespace {

using namespace lda::widcol;

// Turns the command line into Options, opens the error log and carries one widening through. main
// calls run, which reads the configuration into a MigrationContext and passes it to migrate for
// the lock, the connection, the removal of leftovers if asked for, and migrate_table. The context
// brings the connection and the last finished phase back up, so that a failure can be told in
// terms of where the rows are, and run can commit or roll back in close_db. The log has to be set
// before run, because the failures from there on are told through widcol_output.
constexpr const char* kUsage =
    ">>usage: %s [-f configfile] [-d debug level(1-65535)] [-r yes|no] -l new length(e.g. 100) "
    " -t table name (e.g. cn) -e <error_log> [-a 1 <append error log>]\n";

// parse_options lets no Options out without a checked length, a valid table name and an error log,
// so the empty defaults of those three never reach run.
struct Options {
  std::string config_file;
  std::string error_log;
  bool append = false;
  int new_length = 0;
  std::string table;
  bool remove_leftovers = false;
};

// The unique_ptr in main calls this only for a non-null pointer, so fclose never gets the null of
// a failed fopen.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Because it never returns, the switch in parse_options can end a branch with it and not fall into
// the next case.
[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, kUsage, program);
  std::exit(1);
}

void print_help(const char* program) {
  // Skips the two characters ">>" that mark diagnostic lines, since the help goes to standard
  // output.
  std::printf(kUsage + 2, program);
  std::printf(
      "Widens the value column of the attribute table -t to -l bytes (above 3516: a LONG\n"
      "VARCHAR of 32700), moving the rows through the table WIDCOL_TMP_0000 in eight\n"
      "phases. An interrupted run is resumed by the next run with the same -t and -l;\n"
      "-r yes first removes the leftovers of an interrupted run where that loses nothing.\n"
      "  -f  the flat configuration file (default <home>/etc/slapd.conf; a path beginning\n"
      "      with \"/\" is below the installation home): databasename, dbuserid, dbuserpw,\n"
      "      dbinstance of the store back end that holds the directory's suffixes (any\n"
      "      but cn=changelog); without one, of the last back end that names a database\n"
      "  -e  the error log, replaced unless -a is given\n"
      "  -d  the client library's debug level\n"
      "Exit code 0 when the column was widened or nothing needed doing.\n");
}

// A table name becomes part of statements: letters, digits and underscores only.
bool valid_table_name(const std::string& name) {
  // Also catches a missing -t, which leaves the name empty. A name of 27 characters passes, one of
  // 28 does not.
  if (name.empty() || name.size() > kMaxTableName) return false;
  for (char c : name) {
    // The cast matters for bytes above 127: as negative values they would be undefined for
    // isalnum.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Takes a whole decimal number from 1 to 1000000 and leaves out untouched otherwise: "100" gives
// 100, while "100x" (end stops at the x), "" (end stays at text) and "0" are refused. The range is
// tested on the long, before the cast could cut it.
bool parse_length(const char* text, int& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would make a good number
  // fail.
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < 1 || n > 1000000) return false;
  out = static_cast<int>(n);
  return true;
}

Options parse_options(int argc, char** argv) {
  // Looked for ahead of getopt, which knows only single letters here; the help is thus printed
  // even when required options are absent.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      print_help(argv[0]);
      std::exit(0);
    }
  }
  Options o;
  o.config_file = lda::installation_home() + "/etc/slapd.conf";
  bool have_length = false;
  int c = 0;
  while ((c = getopt(argc, argv, "D:d:F:f:L:l:R:r:T:t:E:e:A:a?")) != -1) {
    switch (c) {
      case 'd': case 'D':
        // Bits are added to the level already set, so -d 1 -d 4 turns on both; the error bit comes
        // with any -d.
        write_ldap_debug(read_ldap_debug() | static_cast<unsigned>(std::atoi(optarg)) |
                         DIRCLIENT_DEBUG_ERROR);
        break;
      case 'f': case 'F': o.config_file = lda::resolve_home_path(optarg); break;
      case 'l': case 'L':
        if (!parse_length(optarg, o.new_length)) usage(argv[0]);
        have_length = true;
        break;
      case 't': case 'T': o.table = optarg; break;
      case 'e': case 'E': o.error_log = optarg; break;
      case 'a': case 'A': o.append = true; break;
      case 'r': case 'R':
        if (strcasecmp(optarg, "yes") == 0) o.remove_leftovers = true;
        else if (strcasecmp(optarg, "no") == 0) o.remove_leftovers = false;
        else usage(argv[0]);
        break;
      default: usage(argv[0]);
    }
  }
  // Tested after the loop, so the options may come in any order, and before main opens the log, so
  // a wrong command line does not empty an existing one.
  if (!have_length || o.error_log.empty() || !valid_table_name(o.table)) {
    usage(argv[0]);
  }
  return o;
}

// Writes a failure of main to the error log and to standard error.
void report(const char* step, int rc) { widcol_output("widcol: %s failed! rc = %d\n", step, rc); }

// The database's lock, held to the end of the run (lda::store::lock_store_database): a
// load, a restore or a serverhost on the table being widened would be lost or see it half
// made. False, after the line naming the holder, when refused, and while a restore of the
// home is pending.
bool lock_database(const DbParameterBlock& db, std::optional<lda::store::StoreLock>& lock) {
  // Declared outside the try so that the handler can tell the steps apart: still empty, the
  // instance or the name failed and the run goes on without a lock to init_db; filled, the lock
  // itself was refused.
  std::string path;
  try {
    const std::string instance =
        lda::store::upper_case(db.instance.empty() ? lda::store::current_instance() : db.instance);
    path = lda::store::database_path(instance, db.database);
    lock = lda::store::lock_store_database(path, lda::store::StoreWriter::widening);
  } catch (const lda::store::StoreError& e) {
    // No such instance or name: the connection says what is wrong.
    if (path.empty()) return true;
    widcol_output("widcol: %s; nothing was changed.\n", e.what());
    return false;
  }
  return true;
}

// What a run that failed leaves of table, given the last phase that finished (the failed
// one is rolled back), and what finishes it.
std::string table_state_text(const std::string& table, int finished) {
  const std::string done = " (phase " + std::to_string(finished) + " of 8 done)";
  const std::string again = ": run widcol with the same -t and -l again to ";
  switch (finished) {
    case 0:
    case 8: return "the table " + table + " was not changed";
    case 1:
    case 2:
    case 3:
      return "the table " + table + " is as it was, but its widening has not finished" + done +
             again + "finish it, or with -r yes to give it up";
    // Here and in phase 5 the text does not offer -r yes, because remove_leftovers drops nothing
    // while the temporary table has the only copy.
    case 4:
      return "the table " + table + " is gone and " + kTempTable + " holds its rows" + done +
             again + "finish it; no other program writes the database until then";
    case 5:
      return "the table " + table + " is made anew, still empty, and " + kTempTable +
             " holds its rows" + done + again +
             "finish it; no other program writes the database until then";
    // Phases 6 and 7: the rows are back in the attribute table, and only the cleaning up remains.
    default:
      return "the table " + table + " is widened and holds its rows; widcol's own tables are "
             "left" + done + again + "remove them";
  }
}

// The table is not in the database widcol works on: which database it is in, if any.
void report_missing_table(const MigrationContext& context, const Options& o) {
  const std::string table = lda::store::upper_case(o.table);
  std::vector<std::string> holders = databases_holding(context, table);
  if (holders.empty()) {
    widcol_output("widcol: the database %s holds no table %s; check the -t name.\n",
                  context.db.database.c_str(), table.c_str());
    return;
  }
  std::string names;
  for (const std::string& h : holders) names += (names.empty() ? "" : ", ") + h;
  widcol_output("widcol: the database %s holds no table %s; it is in the database%s %s. widcol "
                "works on the directory's database of %s: to widen a table of another, name "
                "with -f a configuration file whose only store back end is that database.\n",
                context.db.database.c_str(), table.c_str(), holders.size() > 1 ? "s" : "",
                names.c_str(), o.config_file.c_str());
}

int migrate(MigrationContext& context, const Options& o) {
  std::optional<lda::store::StoreLock> lock;
  if (!lock_database(context.db, lock)) return kStoreInUse;
  int rc = init_db(context);
  if (rc != 0) {
    report("init_db", rc);
    return rc;
  }
  // Without -r, rc is still the 0 of init_db; a failed removal skips the migration.
  if (o.remove_leftovers) rc = remove_leftovers(context.db, o.table);
  if (rc == 0) {
    rc = migrate_table(context, o.table, o.new_length);
    if (rc == kNoSuchTable) report_missing_table(context, o);
    if (rc != 0 && rc != 99) {
      report("migrate_table", rc);
      // The store's own words for what it refused (the missing table said its own).
      const char* why =
          context.db.connection != nullptr ? DBXErrorText(context.db.connection, nullptr) : nullptr;
      if (rc != kNoSuchTable)
        widcol_output("widcol: %s: %s\n", table_state_text(o.table, context.finished_phase).c_str(),
                      why != nullptr && *why != '\0' ? why : "the store refused a statement");
    }
    // Nothing to do counts as success, so run has close_db commit and the program exits with 0.
    if (rc == 99) rc = 0;
  }
  return rc;
}

int run(const Options& o) {
  MigrationContext context;
  int rc = read_db_parameters(o.config_file, context);
  if (rc != 0) {
    // Saved at once, since the output in report may overwrite errno before the -3 branch reads it.
    const int error = errno;
    report("read_quarn_parameters", rc);
    if (rc == -3)
      widcol_output("widcol: the configuration file %s cannot be opened: %s\n",
                    o.config_file.c_str(), std::strerror(error));
    return 1;
  }
  rc = set_quarninstance_env(context.db);
  if (rc != 0) {
    report("set_quarninstance_env", rc);
    return 1;
  }
  rc = migrate(context, o);
  // Called even when the lock or init_db failed, so that handles made up to then are freed. The
  // returns above need no such call, as nothing is connected yet.
  int closed = close_db(context, rc != 0);
  if (closed != 0) {
    report("close_db", closed);
    // A failed close overrides even a 0, because the closing commit is part of the work.
    rc = closed;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  InitPrintMessage();
  Options o = parse_options(argc, argv);
  std::unique_ptr<std::FILE, FileCloser> log(
      std::fopen(o.error_log.c_str(), o.append ? "a" : "w"));
  if (!log) {
    std::fprintf(stderr, "widcol: fopen(\"%s\") failed! rc = %d\n", o.error_log.c_str(), errno);
    return 1;
  }
  set_widcol_log(log.get());
  int rc = run(o);
  // Taken back before the unique_ptr closes the file on return, so widcol_output is not left with
  // a closed stream.
  set_widcol_log(nullptr);
  return rc;
}
