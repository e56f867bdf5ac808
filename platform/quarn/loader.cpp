#include "loader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "home.h"
#include "secure_file.h"
#include "store_connection.h"
#include "store_dialect.h"
#include "store_fault.h"

namespace lda::quarn {

namespace {

namespace fs = std::filesystem;
using lda::store::SqliteStatement;
using lda::store::StoreConnection;
using lda::store::StoreError;

// Helper threads for the sorts that build a table's indexes: up to four, none on a machine
// with one processor.
int sort_threads() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 1 ? static_cast<int>(std::min(cores - 1, 4L)) : 0;
}

// Records go into the table this many to a statement: one statement of many rows costs
// SQLite a fraction of what as many statements of one row cost.
constexpr int kBatchRows = 64;

enum class ColumnKind { integer, text, blob, clob, other };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::other;
  long long min = 0;
  long long max = 0;
  int limit = 0;  // bytes; 0: none
};

std::vector<Column> table_columns(StoreConnection& store, const std::string& table) {
  SqliteStatement stmt =
      store.prepare("SELECT name, type FROM pragma_table_info(?1, ?2) ORDER BY cid");
  sqlite3_bind_text(stmt.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, store.schema().c_str(), -1, SQLITE_TRANSIENT);
  std::vector<Column> columns;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    Column c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const unsigned char* declared = sqlite3_column_text(stmt.get(), 1);
    std::string type = declared ? reinterpret_cast<const char*>(declared) : "";
    std::string name = lda::store::catalogue_type_name(type);
    if (name == "INTEGER") {
      c.kind = ColumnKind::integer;
      c.min = INT32_MIN;
      c.max = INT32_MAX;
    } else if (name == "SMALLINT") {
      c.kind = ColumnKind::integer;
      c.min = INT16_MIN;
      c.max = INT16_MAX;
    } else if (name == "BIGINT") {
      c.kind = ColumnKind::integer;
      c.min = INT64_MIN;
      c.max = INT64_MAX;
    } else if (name == "BLOB") {
      c.kind = ColumnKind::blob;
    } else if (name == "CLOB" || name == "DBCLOB") {
      c.kind = ColumnKind::clob;
    } else if (int limit = lda::store::character_limit(type); limit > 0) {
      c.kind = ColumnKind::text;
      c.limit = limit;
    }
    columns.push_back(c);
  }
  return columns;
}

// Whether every CHECK constraint of the table is the store's length check of a text column
// with the very limit the load holds each value to before it is inserted. SQLite then need
// not test them again for each row.
bool only_length_checks(StoreConnection& store, const std::string& table,
                        const std::vector<Column>& columns) {
  SqliteStatement stmt = store.prepare("SELECT sql FROM \"" + store.schema() +
                                       "\".sqlite_schema WHERE type = 'table' AND name = ?1 "
                                       "COLLATE NOCASE");
  sqlite3_bind_text(stmt.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  if (text == nullptr) return false;
  std::string sql = reinterpret_cast<const char*>(text);
  for (const Column& c : columns) {
    if (c.kind != ColumnKind::text) continue;
    for (const std::string& name : {c.name, "\"" + c.name + "\""}) {
      const std::string check = " CONSTRAINT \"" + lda::store::length_check_name(c.name) +
                                "\" CHECK (length(CAST(" + name + " AS BLOB)) <= " +
                                std::to_string(c.limit) + ")";
      for (std::size_t at = sql.find(check); at != std::string::npos; at = sql.find(check))
        sql.erase(at, check.size());
    }
  }
  return lda::store::upper_case(sql).find("CHECK") == std::string::npos;
}

bool parse_integer(const std::string& text, long long min, long long max, long long& out) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::size_t end = text.size();
  while (end > i && text[end - 1] == ' ') --end;
  std::string digits = text.substr(i, end - i);
  if (digits.empty()) return false;
  std::size_t first = digits[0] == '+' || digits[0] == '-' ? 1 : 0;
  if (first == digits.size()) return false;
  for (std::size_t k = first; k < digits.size(); ++k) {
    if (digits[k] < '0' || digits[k] > '9') return false;
  }
  errno = 0;
  char* rest = nullptr;
  long long value = std::strtoll(digits.c_str(), &rest, 10);
  if (errno == ERANGE || value < min || value > max) return false;
  out = value;
  return true;
}

// The rows of a statement of two text columns (index name and definition).
std::vector<std::pair<std::string, std::string>> text_pairs(SqliteStatement& stmt) {
  std::vector<std::pair<std::string, std::string>> rows;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1)));
  }
  return rows;
}

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The messages of one command: "<identifier>  <text>" lines, each flushed at once so that
// a crash leaves every message written before it.
class MessageLog {
 public:
  MessageLog(const std::string& path, std::ostream& fallback) : fallback_(fallback) {
    if (!path.empty()) {
      // Never through a link: the load's folder may belong to the home's owner.
      file_ = lda::open_regular_stream(path, "w");
      if (file_ == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "the messages file " + path + " cannot be written");
      }
    }
  }
  ~MessageLog() {
    if (file_) std::fclose(file_);
  }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // The text goes out with its control bytes and backslashes as \xNN, so that each
  // message is one whole line: a value from the input can neither cut it (NUL) nor
  // forge a line of its own (a line feed followed by "SQL3519W ...").
  void write(const std::string& id, const std::string& text) {
    const std::string line = id + "  " + escaped(text) + "\n";
    if (file_) {
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    } else {
      fallback_ << line;
    }
  }

 private:
  std::FILE* file_ = nullptr;
  std::ostream& fallback_;
};

// Closes a file descriptor when the scope that opened it ends.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What tells one content of a file from another: its size and modification time (ns).
struct FileIdentity {
  long long size = -1;
  long long mtime_ns = -1;
  bool operator==(const FileIdentity&) const = default;
};

// A progress record of a table and file.
struct Progress {
  std::string source;
  long records = 0;
  bool complete = false;
  FileIdentity identity;
};

// The connection a serving process keeps from one load to the next (keep_load_connection).
struct KeptConnection {
  bool keep = false;
  Session session;
  std::unique_ptr<StoreConnection> store;
};

KeptConnection& kept_connection() {
  static KeptConnection kept;
  return kept;
}

std::unique_ptr<StoreConnection> open_for_load(const Session& session) {
  KeptConnection& kept = kept_connection();
  if (kept.store && kept.session.instance == session.instance &&
      kept.session.database == session.database && kept.session.user == session.user)
    return std::move(kept.store);
  kept.store.reset();
  return StoreConnection::open(session.instance, session.database, session.user);
}

// A connection is kept only when its load left no transaction open.
void done_with_load(const Session& session, std::unique_ptr<StoreConnection> store) {
  KeptConnection& kept = kept_connection();
  if (!kept.keep || !store || !sqlite3_get_autocommit(store->db())) return;
  kept.session = session;
  kept.store = std::move(store);
}

class Load {
 public:
  Load(const Session& session, const LoadCommand& cmd, std::ostream& out)
      : session_(session), cmd_(cmd), out_(out), log_(cmd.messages, out) {}

  LoadOutcome run() {
    try {
      run_checked();
    } catch (const StoreError& e) {
      fail(e.what());
    } catch (const std::system_error& e) {
      fail(e.what());
      outcome_.exit_code = kExitSystem;
    }
    summarise();
    insert_.reset();
    batch_.reset();
    savepoint_.reset();
    release_.reset();
    rollback_to_.reset();
    progress_.reset();
    done_with_load(session_, std::move(store_));
    return outcome_;
  }

 private:
  void fail(const std::string& text) {
    if (store_ && !sqlite3_get_autocommit(store_->db())) {
      sqlite3_exec(store_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    outcome_.error = text;
    outcome_.exit_code = kExitError;
    log_.write("QRN3105N", "The load into " + cmd_.table + " failed: " + text);
  }

  void run_checked() {
    store_ = open_for_load(session_);
    if (!cmd_.table_schema.empty() &&
        lda::store::upper_case(cmd_.table_schema) != store_->schema()) {
      throw StoreError(SQLITE_ERROR, "the table's schema " + cmd_.table_schema +
                                         " is not that of the connected user " +
                                         store_->schema());
    }
    if (!store_->object_exists("table", cmd_.table)) {
      throw StoreError(SQLITE_ERROR, "the table " + store_->schema() + "." +
                                         lda::store::upper_case(cmd_.table) + " does not exist");
    }
    columns_ = table_columns(*store_, cmd_.table);
    store_->execute(cmd_.nonrecoverable ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL");
    store_->execute("PRAGMA cache_size=-" + std::to_string(kLoadCacheBytes >> 10));
    make_progress_table(*store_);
    // insert_row refuses a value longer than its column before SQLite sees it.
    store_->execute(only_length_checks(*store_, cmd_.table, columns_)
                        ? "PRAGMA ignore_check_constraints=ON"
                        : "PRAGMA ignore_check_constraints=OFF");

    std::error_code ec;
    fs::path source = fs::canonical(cmd_.source, ec);
    if (ec || !fs::is_regular_file(source, ec)) {
      throw StoreError(SQLITE_CANTOPEN, "the file " + cmd_.source + " cannot be read");
    }
    source_ = source.string();
    table_key_ = lda::store::upper_case(cmd_.table);
    for (const std::string& path : cmd_.lob_paths) {
      fs::path dir = fs::canonical(path, ec);
      if (ec || !fs::is_directory(dir, ec)) {
        throw StoreError(SQLITE_CANTOPEN, "the large-object path " + path + " is not a directory");
      }
      lob_paths_.push_back(dir.string());
    }
    const ScopedFd source_file(::open(source_.c_str(), O_RDONLY | O_CLOEXEC));
    if (source_file.get() < 0) throw std::system_error(errno, std::generic_category(), source_);
    struct stat st {};
    if (::fstat(source_file.get(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), source_);
    }
    identity_ = FileIdentity{static_cast<long long>(st.st_size),
                             static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                                 st.st_mtim.tv_nsec};

    log_.write("SQL3500W", "The load utility begins the \"LOAD\" phase at \"" + now_text() + "\".");
    // The decision and the load share one write transaction, so a second load of the same
    // table waits for this one's consistency point and then sees its progress.
    store_->execute("BEGIN IMMEDIATE");
    std::optional<long> skip = cmd_.mode == LoadCommand::Mode::restart ? restart_skip()
                                                                        : insert_skip();
    if (!skip) {
      if (!sqlite3_get_autocommit(store_->db())) store_->execute("ROLLBACK");
      return;
    }

    insert_ = store_->prepare(insert_statement(1));
    batch_rows_ = std::max(1, std::min<int>(kBatchRows, 32766 / std::max<int>(1, columns_.size())));
    if (batch_rows_ > 1) {
      batch_ = store_->prepare(insert_statement(batch_rows_));
      savepoint_ = store_->prepare("SAVEPOINT quarn_rows");
      release_ = store_->prepare("RELEASE quarn_rows");
      rollback_to_ = store_->prepare("ROLLBACK TO quarn_rows");
    }
    slots_.resize(static_cast<std::size_t>(batch_rows_));
    slot_numbers_.resize(slots_.size());
    contents_.resize(slots_.size() * columns_.size());
    progress_ = store_->prepare(std::string("INSERT OR REPLACE INTO ") + kProgressTable +
                                " (TABNAME, SOURCE, RECORDS, COMPLETE, SIZE, MTIME)"
                                " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    std::optional<long> kill_at = lda::store::injected_fault("load.kill");
    if (!kill_at) kill_at = lda::store::injected_fault("load.kill." + table_key_);

    if (cmd_.mode != LoadCommand::Mode::restart) record_progress(0, false);
    // A replace empties the table in the transaction of the first records: a load that
    // fails before its first consistency point leaves the old rows in place.
    if (cmd_.mode == LoadCommand::Mode::replace) {
      defer_indexes();
      store_->execute("DELETE FROM \"" + store_->schema() + "\".\"" + cmd_.table + "\"");
    } else if (cmd_.mode == LoadCommand::Mode::insert && table_is_empty()) {
      defer_indexes();
    }
    outcome_.committed = *skip;

    DelimitedReader reader(source_file.get(), cmd_.format);
    long number = 0;
    // Each record is read into the next free slot of the batch; a record that suits the
    // table is bound to the batch statement at once and waits there for the rest.
    while (reader.next(slots_[pending_])) {
      DelimitedRecord& record = slots_[pending_];
      ++number;
      outcome_.read = number;
      if (number <= *skip) {
        ++outcome_.skipped;
        continue;
      }
      if (!record.error.empty()) {
        if (!flush_rows() || !reject(record, number, record.error)) return;
      } else if (std::string why = batch_rows_ > 1 ? bind_row(batch_.get(), pending_) : "";
                 !why.empty()) {
        if (!flush_rows() || !reject(record, number, why)) return;
      } else {
        slot_numbers_[pending_++] = number;
        if (pending_ == slots_.size() && !flush_rows()) return;
      }
      if (kill_at && number == *kill_at) ::kill(::getpid(), SIGKILL);
      if (cmd_.save_count > 0 && number % cmd_.save_count == 0) {
        if (!flush_rows()) return;
        consistency_point(number);
      }
    }
    if (!flush_rows()) return;
    // The last rows, the table's deferred indexes and the mark that the file is complete
    // commit together.
    build_deferred_indexes();
    record_progress(number, true);
    const std::optional<long> pause = lda::store::injected_fault("load.pause." + table_key_);
    if (pause) ::usleep(static_cast<useconds_t>(*pause) * 1000);
    store_->execute("COMMIT");
    if (pause) ::usleep(static_cast<useconds_t>(*pause) * 1000);
    if (lda::store::injected_fault("load.done.kill." + table_key_)) ::kill(::getpid(), SIGKILL);
    outcome_.committed = number;
    finished();
    if (outcome_.rejected > 0) outcome_.exit_code = kExitWarning;
  }

  // The records to pass over in restart mode; nothing when nothing is left to load.
  std::optional<long> restart_skip() {
    std::optional<Progress> progress = read_progress(source_);
    if (progress && progress->complete) {
      outcome_.committed = progress->records;
      log_.write("QRN3104I", "The file " + source_ + " was loaded completely before; " +
                                 "nothing is left to load.");
      finished();
      return std::nullopt;
    }
    if (progress) {
      if (std::to_string(progress->records) != cmd_.restart_point) {
        log_.write("QRN3103I", "The store recorded " + std::to_string(progress->records) +
                                   " input records as committed; the load goes on after them"
                                   " (restart count given: " + cmd_.restart_point + ").");
      }
      return progress->records;
    }
    if (cmd_.restart_point == "B" || cmd_.restart_point == "D") {
      log_.write("QRN3104I", "The load phase of " + source_ + " had ended; nothing is left "
                             "to load.");
      return std::nullopt;
    }
    return std::stol(cmd_.restart_point);
  }

  // 0 for an insert that may go on; nothing when it must not: the table has a load that
  // did not finish (an insert would load its committed records twice), or this very file
  // was loaded into it completely before.
  std::optional<long> insert_skip() {
    if (std::optional<Progress> open = unfinished_load()) {
      fail("the table " + table_key_ + " has an unfinished load of " + open->source + " (" +
           std::to_string(open->records) + " input records committed); finish it with " +
           "\"restart\" before another insert");
      return std::nullopt;
    }
    std::optional<Progress> done = read_progress(source_);
    if (done && done->complete && done->identity == identity_) {
      outcome_.committed = done->records;
      log_.write("QRN3106I", "The file " + source_ + " (same size and modification time) was "
                                 "loaded into " + table_key_ + " completely before; nothing "
                                 "was loaded.");
      finished();
      return std::nullopt;
    }
    return 0L;
  }

  void finished() {
    log_.write("SQL3515W", "The load utility finished the \"LOAD\" phase at \"" + now_text() +
                               "\".");
  }

  std::optional<Progress> read_progress(const std::string& source) {
    return find_progress("TABNAME = ?1 AND SOURCE = ?2", source);
  }

  std::optional<Progress> unfinished_load() {
    return find_progress("TABNAME = ?1 AND COMPLETE = 0", {});
  }

  std::optional<Progress> find_progress(const std::string& condition, const std::string& source) {
    SqliteStatement stmt = store_->prepare(
        std::string("SELECT SOURCE, RECORDS, COMPLETE, SIZE, MTIME FROM ") + kProgressTable +
        " WHERE " + condition + " LIMIT 1");
    sqlite3_bind_text(stmt.get(), 1, table_key_.c_str(), -1, SQLITE_TRANSIENT);
    if (!source.empty()) sqlite3_bind_text(stmt.get(), 2, source.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
    Progress p;
    p.source = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    p.records = static_cast<long>(sqlite3_column_int64(stmt.get(), 1));
    p.complete = sqlite3_column_int(stmt.get(), 2) != 0;
    p.identity = {sqlite3_column_int64(stmt.get(), 3), sqlite3_column_int64(stmt.get(), 4)};
    return p;
  }

  void record_progress(long records, bool complete) {
    sqlite3_stmt* st = progress_.get();
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, table_key_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, source_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, records);
    sqlite3_bind_int(st, 4, complete ? 1 : 0);
    sqlite3_bind_int64(st, 5, identity_.size);
    sqlite3_bind_int64(st, 6, identity_.mtime_ns);
    if (sqlite3_step(st) != SQLITE_DONE) {
      throw StoreError(sqlite3_extended_errcode(store_->db()), sqlite3_errmsg(store_->db()));
    }
  }

  void consistency_point(long number) {
    record_progress(number, false);
    log_.write("SQL3519W", "A consistency point begins at input record count \"" +
                               std::to_string(number) + "\".");
    store_->execute("COMMIT");
    outcome_.committed = number;
    log_.write("SQL3520W", "The consistency point succeeded.");
    store_->execute("BEGIN IMMEDIATE");
  }

  // False when the load must stop.
  bool reject(const DelimitedRecord& record, long number, const std::string& why) {
    ++outcome_.rejected;
    log_.write("QRN3101W", "The record at line " + std::to_string(record.line) +
                               " (input record " + std::to_string(number) +
                               ") was rejected: " + why + ".");
    if (cmd_.warning_count > 0 && outcome_.rejected >= cmd_.warning_count) {
      sqlite3_exec(store_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
      outcome_.error = "the load stopped at the warning count of " +
                       std::to_string(cmd_.warning_count) + "; input records after " +
                       std::to_string(outcome_.committed) + " were not committed";
      outcome_.exit_code = kExitError;
      log_.write("QRN3102N", "The load into " + cmd_.table + " stopped: " + outcome_.error + ".");
      return false;
    }
    return true;
  }

  bool table_is_empty() {
    SqliteStatement stmt = store_->prepare("SELECT 1 FROM \"" + store_->schema() + "\".\"" +
                                           cmd_.table + "\" LIMIT 1");
    int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      throw StoreError(sqlite3_extended_errcode(store_->db()), sqlite3_errmsg(store_->db()));
    }
    return rc == SQLITE_DONE;
  }

  // A table loaded from empty gets its secondary indexes once, sorted, after its last
  // record instead of row by row: they are dropped here, in the load's first transaction,
  // together with the record of their definitions, and made again from that record in the
  // transaction of the last records (build_deferred_indexes). A load that stops between
  // the two leaves the table load-pending with the record in place; its restart, or any
  // later load into the table, finishes it. Unique indexes stay: they reject records.
  void defer_indexes() {
    make_deferred_index_table(*store_);
    SqliteStatement list = store_->prepare(
        "SELECT m.name, m.sql FROM \"" + store_->schema() + "\".sqlite_schema AS m, "
        "pragma_index_list(?1, ?2) AS l WHERE m.type = 'index' AND m.name = l.name "
        "AND l.origin = 'c' AND l.\"unique\" = 0 AND m.sql IS NOT NULL");
    sqlite3_bind_text(list.get(), 1, cmd_.table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(list.get(), 2, store_->schema().c_str(), -1, SQLITE_TRANSIENT);
    const std::vector<std::pair<std::string, std::string>> indexes = text_pairs(list);
    SqliteStatement keep = store_->prepare(std::string("INSERT OR REPLACE INTO ") +
                                           kDeferredIndexTable +
                                           " (TABNAME, INDNAME, SQL) VALUES (?1, ?2, ?3)");
    for (const auto& [name, sql] : indexes) {
      sqlite3_reset(keep.get());
      sqlite3_bind_text(keep.get(), 1, table_key_.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(keep.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(keep.get(), 3, sql.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(keep.get()) != SQLITE_DONE) {
        throw StoreError(sqlite3_extended_errcode(store_->db()), sqlite3_errmsg(store_->db()));
      }
      store_->execute("DROP INDEX \"" + store_->schema() + "\".\"" + name + "\"");
    }
  }

  // Makes the table's deferred indexes that are missing and forgets their record.
  void build_deferred_indexes() {
    if (!store_->object_exists("table", kDeferredIndexTable)) return;
    SqliteStatement list = store_->prepare(std::string("SELECT INDNAME, SQL FROM ") +
                                           kDeferredIndexTable + " WHERE TABNAME = ?1");
    sqlite3_bind_text(list.get(), 1, table_key_.c_str(), -1, SQLITE_TRANSIENT);
    const std::vector<std::pair<std::string, std::string>> indexes = text_pairs(list);
    list.reset();
    // An index is built by sorting every row. Within the cache's size SQLite sorts in
    // memory on one thread; beyond it, it sorts runs in helper threads and merges them. A
    // small cache for the builds makes the runs: a million rows index in half the time.
    const int threads = sort_threads();
    if (threads > 0 && !indexes.empty()) {
      store_->execute("PRAGMA threads=" + std::to_string(threads));
      store_->execute("PRAGMA cache_size=-" + std::to_string(kIndexSortRunBytes >> 10));
    }
    for (const auto& [name, sql] : indexes) {
      if (!store_->object_exists("index", name)) store_->execute(sql);
    }
    if (threads > 0 && !indexes.empty())
      store_->execute("PRAGMA cache_size=-" + std::to_string(kLoadCacheBytes >> 10));
    SqliteStatement forget = store_->prepare(std::string("DELETE FROM ") + kDeferredIndexTable +
                                             " WHERE TABNAME = ?1");
    sqlite3_bind_text(forget.get(), 1, table_key_.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(forget.get()) != SQLITE_DONE) {
      throw StoreError(sqlite3_extended_errcode(store_->db()), sqlite3_errmsg(store_->db()));
    }
  }

  std::string insert_statement(int rows) const {
    std::string names, marks;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      names += (i ? ", \"" : "\"") + columns_[i].name + "\"";
      marks += i ? ", ?" : "?";
    }
    std::string values = "(" + marks + ")";
    for (int r = 1; r < rows; ++r) values += ", (" + marks + ")";
    return "INSERT INTO \"" + store_->schema() + "\".\"" + cmd_.table + "\" (" + names +
           ") VALUES " + values;
  }

  // Binds the record of a slot to its row of the statement (the slot's row of the batch, or
  // the one row of insert_); the reason when it does not suit the table. Every column is
  // bound, a missing or empty field to NULL.
  std::string bind_row(sqlite3_stmt* st, std::size_t slot) {
    const DelimitedRecord& record = slots_[slot];
    if (record.fields.size() > columns_.size()) {
      return "it has " + std::to_string(record.fields.size()) + " fields, the table " +
             std::to_string(columns_.size()) + " columns";
    }
    const int first = st == insert_.get() ? 1 : static_cast<int>(slot * columns_.size()) + 1;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const int index = first + static_cast<int>(i);
      int rc = SQLITE_OK;
      if (i >= record.fields.size() || record.fields[i].null) {
        rc = sqlite3_bind_null(st, index);
        if (rc != SQLITE_OK) return std::string("the value cannot be bound: ") + sqlite3_errstr(rc);
        continue;
      }
      const DelimitedField& field = record.fields[i];
      const Column& column = columns_[i];
      switch (column.kind) {
        case ColumnKind::integer: {
          long long value = 0;
          if (!parse_integer(field.text, column.min, column.max, value)) {
            return "the value \"" + field.text.substr(0, 40) + "\" of column " + column.name +
                   " is not an integer of its range";
          }
          rc = sqlite3_bind_int64(st, index, value);
          break;
        }
        case ColumnKind::text:
          if (field.text.size() > static_cast<std::size_t>(column.limit)) {
            return "the value of column " + column.name + " has " +
                   std::to_string(field.text.size()) + " bytes, more than its length " +
                   std::to_string(column.limit);
          }
          rc = sqlite3_bind_text(st, index, field.text.data(), static_cast<int>(field.text.size()),
                                 SQLITE_STATIC);
          break;
        case ColumnKind::blob:
        case ColumnKind::clob: {
          const std::string* value = &field.text;
          if (cmd_.lobs_in_file) {
            std::string& content = contents_[slot * columns_.size() + i];
            std::string why = read_lob(field.text, content);
            if (!why.empty()) return why;
            value = &content;
          }
          rc = column.kind == ColumnKind::blob
                   ? sqlite3_bind_blob(st, index, value->data(), static_cast<int>(value->size()),
                                       SQLITE_STATIC)
                   : sqlite3_bind_text(st, index, value->data(), static_cast<int>(value->size()),
                                       SQLITE_STATIC);
          break;
        }
        case ColumnKind::other:
          rc = sqlite3_bind_text(st, index, field.text.data(), static_cast<int>(field.text.size()),
                                 SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return std::string("the value cannot be bound: ") + sqlite3_errstr(rc);
    }
    return {};
  }

  // Whether a failed insert only refused its record(s); any other failure is thrown.
  bool refused() {
    const int extended = sqlite3_extended_errcode(store_->db());
    if ((extended & 0xff) == SQLITE_CONSTRAINT || (extended & 0xff) == SQLITE_TOOBIG ||
        (extended & 0xff) == SQLITE_MISMATCH) {
      return true;
    }
    throw StoreError(extended, sqlite3_errmsg(store_->db()));
  }

  void step_done(SqliteStatement& stmt) {
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
      throw StoreError(sqlite3_extended_errcode(store_->db()), sqlite3_errmsg(store_->db()));
    }
    sqlite3_reset(stmt.get());
  }

  // Inserts the records waiting in the slots: a full batch in one statement, the rest one by
  // one. A batch that the table refuses is undone (it runs in a savepoint) and its records
  // go in one by one, so that exactly the records that do not suit are rejected. False when
  // a rejection stops the load.
  bool flush_rows() {
    const std::size_t count = pending_;
    pending_ = 0;
    if (count == 0) return true;
    if (count == slots_.size() && batch_rows_ > 1) {
      step_done(savepoint_);
      const int rc = sqlite3_step(batch_.get());
      sqlite3_reset(batch_.get());
      if (rc == SQLITE_DONE) {
        step_done(release_);
        outcome_.loaded += static_cast<long>(count);
        return true;
      }
      refused();
      step_done(rollback_to_);
      step_done(release_);
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (std::string why = insert_row(slot); !why.empty()) {
        if (!reject(slots_[slot], slot_numbers_[slot], why)) return false;
      } else {
        ++outcome_.loaded;
      }
    }
    return true;
  }

  // Binds and inserts the record of one slot alone; the reason when it does not suit the
  // table.
  std::string insert_row(std::size_t slot) {
    sqlite3_stmt* st = insert_.get();
    sqlite3_reset(st);
    if (std::string why = bind_row(st, slot); !why.empty()) return why;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    refused();
    return sqlite3_errmsg(store_->db());
  }

  // The content of a large-object file named by a field; the reason when it cannot be had.
  std::string read_lob(const std::string& name, std::string& content) {
    for (const std::string& dir : lob_paths_) {
      if (auto path = lda::path_within(dir, name)) {
        try {
          content = lda::read_whole_file(*path);
          return {};
        } catch (const std::system_error& e) {
          return "the large-object file " + name + " cannot be read: " + e.what();
        }
      }
    }
    return "the large-object file \"" + name + "\" is not in the large-object paths";
  }

  void summarise() {
    log_.write("QRN3110I", "Number of records read      = " + std::to_string(outcome_.read));
    log_.write("QRN3111I", "Number of records skipped   = " + std::to_string(outcome_.skipped));
    log_.write("QRN3112I", "Number of rows loaded       = " + std::to_string(outcome_.loaded));
    log_.write("QRN3113I", "Number of records rejected  = " + std::to_string(outcome_.rejected));
    log_.write("QRN3114I", "Number of records committed = " + std::to_string(outcome_.committed));
  }

  const Session& session_;
  const LoadCommand& cmd_;
  std::ostream& out_;
  MessageLog log_;
  std::unique_ptr<StoreConnection> store_;
  std::vector<Column> columns_;
  std::vector<std::string> lob_paths_;
  std::string source_;
  FileIdentity identity_;
  std::string table_key_;
  SqliteStatement insert_;
  SqliteStatement batch_;  // kBatchRows rows
  SqliteStatement savepoint_;
  SqliteStatement release_;
  SqliteStatement rollback_to_;
  int batch_rows_ = 1;
  std::vector<DelimitedRecord> slots_;  // the records read and not yet inserted
  std::vector<long> slot_numbers_;      // their input record numbers
  std::vector<std::string> contents_;   // large-object contents, a cell per slot and column
  std::size_t pending_ = 0;             // slots in use
  SqliteStatement progress_;
  LoadOutcome outcome_;
};

}  // namespace

void make_progress_table(StoreConnection& store) {
  store.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kProgressTable +
                " (TABNAME TEXT NOT NULL, SOURCE TEXT NOT NULL, RECORDS INTEGER NOT NULL,"
                " COMPLETE INTEGER NOT NULL, SIZE INTEGER NOT NULL DEFAULT -1,"
                " MTIME INTEGER NOT NULL DEFAULT -1, PRIMARY KEY (TABNAME, SOURCE))");
  // A table made before the file's identity was kept gets its columns now.
  for (const char* column : {"SIZE", "MTIME"}) {
    SqliteStatement has = store.prepare(std::string("SELECT 1 FROM pragma_table_info('") +
                                        kProgressTable + "', ?1) WHERE name = ?2");
    sqlite3_bind_text(has.get(), 1, store.schema().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(has.get(), 2, column, -1, SQLITE_STATIC);
    if (sqlite3_step(has.get()) != SQLITE_ROW) {
      store.execute(std::string("ALTER TABLE ") + kProgressTable + " ADD COLUMN " + column +
                    " INTEGER NOT NULL DEFAULT -1");
    }
  }
}

void make_deferred_index_table(StoreConnection& store) {
  store.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kDeferredIndexTable +
                " (TABNAME TEXT NOT NULL, INDNAME TEXT NOT NULL, SQL TEXT NOT NULL,"
                " PRIMARY KEY (TABNAME, INDNAME))");
}

bool load_pending(StoreConnection& store, const std::string& table) {
  if (!store.object_exists("table", kProgressTable)) return false;
  SqliteStatement stmt = store.prepare(std::string("SELECT 1 FROM ") + kProgressTable +
                                       " WHERE TABNAME = ?1 AND COMPLETE = 0 LIMIT 1");
  const std::string key = lda::store::upper_case(table);
  sqlite3_bind_text(stmt.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw StoreError(sqlite3_extended_errcode(store.db()), sqlite3_errmsg(store.db()));
  }
  return rc == SQLITE_ROW;
}

std::optional<FileProgress> file_progress(StoreConnection& store, const std::string& path) {
  std::error_code ec;
  const fs::path source = fs::canonical(path, ec);
  struct stat st {};
  if (ec || ::stat(source.c_str(), &st) != 0) return std::nullopt;
  if (!store.object_exists("table", kProgressTable)) return std::nullopt;
  SqliteStatement stmt = store.prepare(std::string("SELECT RECORDS, COMPLETE FROM ") +
                                       kProgressTable +
                                       " WHERE SOURCE = ?1 AND SIZE = ?2 AND MTIME = ?3"
                                       " ORDER BY COMPLETE DESC, RECORDS DESC LIMIT 1");
  sqlite3_bind_text(stmt.get(), 1, source.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 2, static_cast<long long>(st.st_size));
  sqlite3_bind_int64(stmt.get(), 3,
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    throw StoreError(sqlite3_extended_errcode(store.db()), sqlite3_errmsg(store.db()));
  }
  return FileProgress{static_cast<long>(sqlite3_column_int64(stmt.get(), 0)),
                      sqlite3_column_int(stmt.get(), 1) != 0};
}

long load_cache_reservation(const LoadCommand& command) {
  struct stat st {};
  const long long input = ::stat(command.source.c_str(), &st) == 0 ? st.st_size : 0;
  return static_cast<long>(std::clamp<long long>(input * 3, kLoadCacheFloorBytes, kLoadCacheBytes));
}

bool reserve_load_page_cache(long wanted_bytes) {
  // A slot holds a page of a new store (16 KiB) with SQLite's header for it; pages of an
  // older store with smaller pages take a slot each, and the cache goes on in ordinary
  // memory once the slots are used up.
  constexpr std::size_t kPageBytes = 16384;
  constexpr std::size_t kHugePage = 2u << 20;
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
  const std::size_t slot = (kPageBytes + static_cast<std::size_t>(header) + 7) & ~std::size_t{7};
  const long wanted = std::clamp(wanted_bytes, 0L, kLoadCacheBytes);
  const std::size_t slots = static_cast<std::size_t>(wanted) / kPageBytes + 64;
  const std::size_t block_bytes = slot * slots;
  // SQLite threads its free list through every slot at once, so the whole block is
  // resident from the start: aligned so that huge pages back it, that costs a few dozen
  // faults instead of one per 4 KiB as the cache fills.
  void* raw = ::mmap(nullptr, block_bytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return false;
  const auto start = (reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
  void* block = reinterpret_cast<void*>(start);
  ::madvise(block, block_bytes, MADV_HUGEPAGE);
  if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, block, static_cast<int>(slot),
                     static_cast<int>(slots)) != SQLITE_OK) {
    ::munmap(raw, block_bytes + kHugePage);
    return false;
  }
  return true;
}

void offer_load_connection(const Session& session, std::unique_ptr<StoreConnection> store) {
  done_with_load(session, std::move(store));
}

void keep_load_connection(bool keep) {
  kept_connection().keep = keep;
  if (!keep) kept_connection().store.reset();
}

LoadOutcome run_load(const Session& session, const LoadCommand& command, std::ostream& out) {
  static const bool reserved = reserve_load_page_cache(load_cache_reservation(command));
  (void)reserved;
  try {
    Load load(session, command, out);
    return load.run();
  } catch (const std::system_error& e) {  // the messages file cannot be written
    LoadOutcome outcome;
    outcome.error = e.what();
    outcome.exit_code = kExitSystem;
    return outcome;
  }
}

}  // namespace lda::quarn
