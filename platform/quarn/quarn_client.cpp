// The client calls over SQLite: backup and restore through the online backup API, the
// rest as small answers about a store that needs no server.
#include "quarn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "loader.h"
#include "secure_file.h"
#include "store_connection.h"
#include "store_fault.h"

namespace fs = std::filesystem;

namespace {

// Guards the three variables below, which are shared by the whole process. It is not recursive, so
// code that holds it must not call instance() or report_progress(), which lock it themselves.
std::mutex attached_mutex;
std::string attached_instance;  // empty: QUARNINSTANCE
// The callback and its context are a pair: quarn_set_progress writes both under one lock and
// report_progress reads both under one lock, so a callback never meets the context of another.
quarn_progress_fn progress_callback = nullptr;
void* progress_context = nullptr;

// Pages copied by one step of a backup or restore: small enough for steady progress,
// large enough that the steps cost nothing next to the copying.
constexpr int kPagesPerStep = 256;

// Returns a copy, so the caller can use the name after the lock is released while another thread
// attaches or detaches. The name is looked up anew at each call.
std::string instance() {
  std::lock_guard<std::mutex> lock(attached_mutex);
  return attached_instance.empty() ? lda::store::current_instance() : attached_instance;
}

// Codes without a case of their own, QUARN_STORE_ERROR and odd injected numbers among them, fall
// to 58004. A new SQLSTATE here needs a matching text in sqlstate_meaning, or people see only its
// general sentence.
const char* sqlstate_for(int code) {
  switch (code) {
    case QUARN_OK:
    case QUARN_ALREADY_STARTED:
      return "00000";
    case QUARN_IN_USE:
      return "55006";
    case QUARN_DEVICE_FULL:
      return "01000";
    case QUARN_BAD_ARGUMENT:
    case QUARN_BAD_VERSION:
      return "42601";
    case QUARN_BAD_PATH:
    case QUARN_NO_IMAGE:
    case QUARN_NO_DATABASE:
      return "58031";
    case QUARN_DATABASE_EXISTS:
      return "42710";
    case QUARN_NOT_CONNECTED:
      return "08003";
    case QUARN_BAD_IMAGE:
      return "58030";
    default:
      return "58004";
  }
}

// Returns the code it was given, so that a caller can fill the status and return in one statement.
// A null status is allowed and leaves just the return code. Text that is too long is cut to the
// field and still terminated, and the empty default wipes the message of an earlier call.
int set_status(quarn_status* status, int code, const std::string& text = {}) {
  if (status != nullptr) {
    status->code = code;
    std::snprintf(status->sqlstate, sizeof status->sqlstate, "%s", sqlstate_for(code));
    std::snprintf(status->text, sizeof status->text, "%s", text.c_str());
  }
  return code;
}

// set_status for a catch block: a text that cannot be copied is left out.
int set_status_noexcept(quarn_status* status, int code, const char* text) noexcept {
  // The text comes as a plain pointer because building a std::string may allocate and throw, and
  // an exception that leaves a noexcept function ends the process.
  if (status != nullptr) {
    status->code = code;
    std::snprintf(status->sqlstate, sizeof status->sqlstate, "%s", sqlstate_for(code));
    std::snprintf(status->text, sizeof status->text, "%s", text);
  }
  return code;
}

// Answers an injected fault for the call, when one is armed.
bool injected(const char* call, quarn_status* status, int* code) {
  // What counts is whether a fault is armed, not its value. The caller's code is written only on
  // the true path, so callers leave it uninitialised and may read it only after a true answer.
  if (auto fault = lda::store::injected_fault(call)) {
    *code = set_status(status, static_cast<int>(*fault),
                       std::string(call) + ": code " + std::to_string(*fault) + " (injected)");
    return true;
  }
  return false;
}

using Db = std::unique_ptr<sqlite3, lda::store::SqliteCloser>;

int open_db(const std::string& path, int flags, Db& db) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // SQLite usually hands back a handle even when the open fails. Taking ownership before rc is
  // looked at lets the caller read sqlite3_errmsg from it and still has it closed.
  db.reset(handle);
  // Later calls on this handle return extended codes, with the primary code in the low byte, so
  // comparisons mask with 0xff. SQLITE_BUSY_SNAPSHOT is 517, for example, and 517 & 0xff is 5,
  // SQLITE_BUSY.
  if (handle) sqlite3_extended_result_codes(handle, 1);
  return rc;
}

// SQLITE_OPEN_NOFOLLOW where root opens a database in a folder another user can change,
// so that a link planted under its name is refused, never followed.
int nofollow_for(const std::string& path) {
  // The answer is ORed into the open flags, so 0 leaves them as they are.
  return lda::foreign_to_root(fs::path(path).parent_path().string()) ? SQLITE_OPEN_NOFOLLOW : 0;
}

// Makes a file that SQLite will use, private to its owner whatever the umask, or opens the
// one that is there. Where root writes into a folder of another user, never through a
// link, and only a regular file; root gives it to its folder's owner.
bool create_private_file(const std::string& path) {
  // There is no O_TRUNC, so a file that exists keeps its content. restore() depends on this: the
  // old database must stay whole until the copy commits. The descriptor is closed again at once
  // because SQLite opens the path itself.
  const int fd = lda::open_for_root(path, O_RDWR | O_CREAT, 0600);
  // Returns straight after the failed open, since both callers put errno into their message.
  if (fd < 0) return false;
  ::close(fd);
  lda::keep_folder_owner(path);
  return true;
}

// fsync works on the file and not on what was written through this descriptor, so a fresh
// read-only one is enough to flush what SQLite wrote. With O_DIRECTORY it flushes a folder's
// entries instead. False means that either the open or the flush failed.
bool sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// SQLite's answer when another connection holds the database, and what the caller is told.
bool held_elsewhere(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

int in_use(quarn_status* status, const std::string& database) {
  return set_status(status, QUARN_IN_USE,
                    "The database " + database + " is in use by another application.");
}

// Whether another connection holds the database in a transaction: an exclusive lock can
// be had only when nobody reads or writes it.
int check_not_in_use(sqlite3* db, const std::string& database, quarn_status* status) {
  // With no busy timeout the BEGIN below answers at once instead of waiting for the other
  // connection. The setting stays on the handle, so the copy that follows does not wait either.
  sqlite3_busy_timeout(db, 0);
  int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (held_elsewhere(rc)) return in_use(status, database);
  if (rc != SQLITE_OK) {
    return set_status(status, QUARN_STORE_ERROR,
                      "The database " + database + " cannot be read: " + sqlite3_errmsg(db));
  }
  // Ends the empty transaction and gives the lock back. Both callers pass this handle on to
  // copy_database, where a transaction still open would make BEGIN fail on a source and
  // sqlite3_backup_init fail on a destination. The lock is not held in between, so the copy tests
  // again for a busy database.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return QUARN_OK;
}

// Kills the process with SIGKILL once `done` pages are copied, when the test fault
// "<call>.kill=P" is armed and done >= P (the fault is read once, at the first step).
class KillPoint {
 public:
  explicit KillPoint(const char* call) {
    if (auto pages = lda::store::injected_fault(std::string(call) + ".kill")) pages_ = *pages;
  }
  void check(long done) const {
    // SIGKILL cannot be caught, so no destructor or rollback runs and the disk stays as it was at
    // that step. Progress is seen per step: with P = 300 in a copy of 600 pages, 256 passes and
    // 512 kills. With P = 600 the kill comes at the last step, after the destination has
    // committed.
    if (pages_ >= 0 && done >= pages_) ::raise(SIGKILL);
  }

 private:
  // Negative means not armed. An armed 0 kills at the first step.
  long pages_ = -1;
};

void report_progress(int remaining, int total, int page_size) {
  quarn_progress_fn callback;
  void* context;
  {
    // The pair is copied under the lock and called after it is released. A callback may therefore
    // call quarn_set_progress or quarn_attach, which would deadlock if the mutex were still held.
    // The context has to outlive a call that has already copied it.
    std::lock_guard<std::mutex> lock(attached_mutex);
    callback = progress_callback;
    context = progress_context;
  }
  // A total of 0 gives no meaningful share, so nothing is reported.
  if (callback != nullptr && total > 0) {
    // The cast comes before the multiplication because byte counts outgrow int: 600,000 pages of
    // 4096 bytes are 2,457,600,000. With 1000 pages in total and 744 remaining, the callback gets
    // 1,048,576 of 4,096,000.
    callback(static_cast<int64_t>(total - remaining) * page_size,
             static_cast<int64_t>(total) * page_size, context);
  }
}

int page_size_of(sqlite3* db) {
  int size = 4096;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &raw, nullptr) == SQLITE_OK) {
    const lda::store::SqliteStatement statement(raw);
    if (sqlite3_step(statement.get()) == SQLITE_ROW) size = sqlite3_column_int(statement.get(), 0);
  }
  return size;
}

// Copies all of source into destination in steps. The source is read in one read
// transaction, so the copy is one state of it; the destination changes in one write
// transaction that commits with the last step, so a copy cut short leaves it as it was.
int copy_database(sqlite3* destination, sqlite3* source, const std::string& database,
                  bool backing_up, quarn_status* status) {
  const KillPoint kill(backing_up ? "quarn_backup" : "quarn_restore");
  // BEGIN alone is deferred and takes no lock. The SELECT makes SQLite really read the database,
  // and from then on the source is held at one state for all the steps.
  if (sqlite3_exec(source, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
    if (held_elsewhere(sqlite3_extended_errcode(source))) return in_use(status, database);
    return set_status(status, QUARN_STORE_ERROR,
                      "The database " + database + " cannot be read: " + sqlite3_errmsg(source));
  }
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  // sqlite3_backup_init leaves its error in the destination handle, so the message is read from
  // there. The ROLLBACK on the source does not disturb it.
  if (backup == nullptr) {
    sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
    return set_status(status, QUARN_STORE_ERROR,
                      "The copy of " + database + " cannot start: " + sqlite3_errmsg(destination));
  }
  const int page_size = page_size_of(source);
  int rc;
  do {
    // SQLITE_OK means that pages remain, SQLITE_DONE that all are copied and committed, and
    // anything else ends the loop without another try. For 600 pages the steps leave 344, 88 and 0
    // remaining, and the third one returns SQLITE_DONE.
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    // SQLite updates both counts only inside sqlite3_backup_step, so they have to be read after
    // it.
    const int total = sqlite3_backup_pagecount(backup);
    const int remaining = sqlite3_backup_remaining(backup);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
      kill.check(total - remaining);
      report_progress(remaining, total, page_size);
    }
  } while (rc == SQLITE_OK);
  // Must run however the loop ended: it frees the backup object and, unless the copy was done,
  // rolls the destination back. Its result is not needed, as rc already holds the outcome.
  sqlite3_backup_finish(backup);
  // Nothing was written to the source, so this merely ends the read transaction.
  sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc == SQLITE_DONE) return QUARN_OK;
  if (held_elsewhere(rc)) return in_use(status, database);
  // Only a backup answers QUARN_DEVICE_FULL. In a restore the full device is the one that holds
  // the database, which is reported as a store error below. The text can say that the backup was
  // not kept because backup() removes the partial file on any failure.
  if ((rc & 0xff) == SQLITE_FULL && backing_up) {
    return set_status(status, QUARN_DEVICE_FULL,
                      "The backup device is full; the backup of " + database + " was not kept.");
  }
  // The text is made from rc itself, because the handles have run other calls since the step
  // failed.
  return set_status(status, QUARN_STORE_ERROR,
                    "The copy of " + database + " failed: " + sqlite3_errstr(rc));
}

std::string utc_timestamp(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Holds 14 digits and the terminator: time 0 gives 19700101000000. UTC keeps names in order when
  // local clocks change.
  char text[QUARN_TIMESTAMP_SIZE];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

// Both backup() and open_sound_image() build the name here, so an image is found again from its
// database and timestamp alone. The database sales at time 0 gives SALES.19700101000000.qbk.
std::string image_name(const std::string& database, const std::string& timestamp) {
  return lda::store::upper_case(database) + "." + timestamp + ".qbk";
}

// Checks length and digits but not the calendar: 99999999999999 passes and then simply finds no
// image. As only digits get through, the timestamp cannot bring a slash into the file name made
// from it.
bool valid_timestamp(const char* timestamp) {
  if (timestamp == nullptr || std::strlen(timestamp) != QUARN_TIMESTAMP_SIZE - 1) return false;
  for (const char* p = timestamp; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Copies into a hidden partial file, flushes it and only then renames it, so the final name never
// stands for an unfinished image. timestamp_out, when given, needs room for QUARN_TIMESTAMP_SIZE
// bytes. Both outputs are written on success only.
int backup(const char* database_arg, const char* directory_arg, char* timestamp_out,
           int64_t* size_out, quarn_status* status) {
  if (database_arg == nullptr || directory_arg == nullptr ||
      !lda::store::valid_store_name(database_arg)) {
    return set_status(status, QUARN_BAD_ARGUMENT, "The database name is not valid.");
  }
  const std::string database = lda::store::upper_case(database_arg);
  std::error_code ec;
  // Resolves links and relative parts and fails when the folder does not exist, so the names built
  // below all rest on one absolute path.
  fs::path directory = fs::canonical(directory_arg, ec);
  if (ec || !fs::is_directory(directory, ec) || ::access(directory.c_str(), W_OK) != 0) {
    return set_status(status, QUARN_BAD_PATH,
                      std::string("The backup directory ") + directory_arg +
                          " does not exist or cannot be written.");
  }
  const std::string path = lda::store::database_path(instance(), database);
  if (!fs::exists(path, ec)) {
    return set_status(status, QUARN_NO_DATABASE,
                      "The database " + database + " does not exist in instance " + instance() +
                          ".");
  }
  Db source;
  // Opened for writing although the copy only reads, because check_not_in_use wants an exclusive
  // lock. SQLITE_OPEN_CREATE is left out, so a file that has vanished since the test above is an
  // error and not a new, empty database.
  if (open_db(path, SQLITE_OPEN_READWRITE | nofollow_for(path), source) != SQLITE_OK) {
    return set_status(status, QUARN_STORE_ERROR,
                      "The database " + database + " cannot be opened: " +
                          sqlite3_errmsg(source.get()));
  }
  if (int rc = check_not_in_use(source.get(), database, status); rc != QUARN_OK) return rc;

  std::time_t when = std::time(nullptr);
  std::string timestamp = utc_timestamp(when);
  // A timestamp has whole seconds, so a second backup within one second would get the name of the
  // first. The time moves on until a name is free: if images ending in 05 and 06 exist, the new
  // one ends in 07. The caller gets this adjusted timestamp, which can lie slightly ahead of the
  // clock.
  while (fs::exists(directory / image_name(database, timestamp), ec)) {
    timestamp = utc_timestamp(++when);
  }
  const fs::path final_path = directory / image_name(database, timestamp);
  // Lies in the same folder as the final name because a rename is atomic only within one file
  // system.
  const fs::path partial = directory / ("." + image_name(database, timestamp) + ".partial");
  // A killed run may have left a file of this name, and create_private_file would open it with its
  // old content.
  fs::remove(partial, ec);
  if (!create_private_file(partial)) {
    return set_status(status, QUARN_BAD_PATH,
                      "The image " + partial.string() + " cannot be created: " +
                          std::strerror(errno));
  }
  int rc;
  {
    // The block closes the destination before the file is flushed and renamed, so SQLite has
    // finished with it under its old name.
    Db destination;
    if (open_db(partial, SQLITE_OPEN_READWRITE | nofollow_for(partial), destination) != SQLITE_OK) {
      fs::remove(partial, ec);
      return set_status(status, QUARN_STORE_ERROR, "The image cannot be opened.");
    }
    rc = copy_database(destination.get(), source.get(), database, true, status);
  }
  // copy_database has already filled the status, so only the file is left to clean up.
  if (rc != QUARN_OK) {
    fs::remove(partial, ec);
    return rc;
  }
  // Flushed before the rename. In the other order a power loss could leave the final name on an
  // image whose pages never reached the disk.
  if (!sync_path(partial, O_RDONLY)) {
    fs::remove(partial, ec);
    return set_status(status, QUARN_STORE_ERROR, "The image cannot be written to its device.");
  }
  fs::rename(partial, final_path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return set_status(status, QUARN_STORE_ERROR, "The image cannot be named " +
                                                     final_path.string() + ": " + ec.message());
  }
  // Flushes the folder, so that the new name survives a power loss as well. The image is whole by
  // now, and a folder that cannot be flushed does not fail the backup.
  sync_path(directory, O_RDONLY | O_DIRECTORY);
  if (timestamp_out) std::snprintf(timestamp_out, QUARN_TIMESTAMP_SIZE, "%s", timestamp.c_str());
  // If the size cannot be read, file_size returns the largest unsigned value, which becomes -1
  // here.
  if (size_out) *size_out = static_cast<int64_t>(fs::file_size(final_path, ec));
  return set_status(status, QUARN_OK);
}

// The image of database_arg taken at timestamp in directory_arg, opened and found sound
// (into image); else the status's code.
int open_sound_image(const char* database_arg, const char* directory_arg, const char* timestamp,
                     Db& image, quarn_status* status) {
  if (database_arg == nullptr || directory_arg == nullptr ||
      !lda::store::valid_store_name(database_arg)) {
    return set_status(status, QUARN_BAD_ARGUMENT, "The database name is not valid.");
  }
  if (!valid_timestamp(timestamp)) {
    return set_status(status, QUARN_BAD_ARGUMENT,
                      "The backup timestamp must be 14 digits (yyyymmddhhmmss).");
  }
  const std::string database = lda::store::upper_case(database_arg);
  std::error_code ec;
  fs::path directory = fs::canonical(directory_arg, ec);
  // Unlike backup(), this does not ask for write access, so images can be restored from a
  // read-only folder.
  if (ec || !fs::is_directory(directory, ec)) {
    return set_status(status, QUARN_BAD_PATH,
                      std::string("The backup directory ") + directory_arg + " does not exist.");
  }
  const fs::path image_path = directory / image_name(database, timestamp);
  if (!fs::is_regular_file(image_path, ec)) {
    return set_status(status, QUARN_NO_IMAGE,
                      "No backup image of " + database + " taken at " + timestamp + " is in " +
                          directory.string() + ".");
  }
  // Read-only, so neither a check nor a restore changes the image. On success the handle stays
  // open in the caller's Db, and restore() copies from that same handle.
  if (open_db(image_path, SQLITE_OPEN_READONLY, image) != SQLITE_OK) {
    return set_status(status, QUARN_BAD_IMAGE, "The image " + image_path.string() +
                                                   " cannot be opened.");
  }
  sqlite3_stmt* raw_check = nullptr;
  const int prepared =
      sqlite3_prepare_v2(image.get(), "PRAGMA quick_check", -1, &raw_check, nullptr);
  const lda::store::SqliteStatement check(raw_check);
  const bool sound =
      prepared == SQLITE_OK && sqlite3_step(check.get()) == SQLITE_ROW &&
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0)), "ok") == 0;
  if (!sound) {
    return set_status(status, QUARN_BAD_IMAGE,
                      "The image " + image_path.string() + " is damaged; nothing was restored.");
  }
  return QUARN_OK;
}

int restore(const char* database_arg, const char* directory_arg, const char* timestamp,
            quarn_status* status) {
  Db image;
  // The image is checked in full before anything of the database is touched, so a missing or
  // damaged image leaves the database as it was.
  if (int rc = open_sound_image(database_arg, directory_arg, timestamp, image, status);
      rc != QUARN_OK) {
    return rc;
  }
  const std::string database = lda::store::upper_case(database_arg);

  lda::store::make_instance_directory(instance());
  const std::string path = lda::store::database_path(instance(), database);
  // Made here because SQLite would create the file with permissions that follow the umask. An
  // existing database is just opened and keeps its content until the copy commits.
  if (!create_private_file(path)) {
    return set_status(status, QUARN_STORE_ERROR, "The database file " + path +
                                                     " cannot be made: " + std::strerror(errno));
  }
  Db destination;
  if (open_db(path, SQLITE_OPEN_READWRITE | nofollow_for(path), destination) != SQLITE_OK) {
    return set_status(status, QUARN_STORE_ERROR, "The database " + database +
                                                     " cannot be opened.");
  }
  if (int rc = check_not_in_use(destination.get(), database, status); rc != QUARN_OK) return rc;
  int rc = copy_database(destination.get(), image.get(), database, false, status);
  // On failure the status already holds copy_database's message. On success it is reset, so no
  // older text remains.
  return rc == QUARN_OK ? set_status(status, QUARN_OK) : rc;
}

// The name of the table whose tablespace has that id (its root page); empty when none.
std::string table_of_tablespace(lda::store::StoreConnection& store, uint32_t id) {
  // The underscore is a wildcard in LIKE, so it is escaped; otherwise a user's table called
  // sqliteXdata would be left out too. Internal tables count as no tablespace. A root page can
  // change, for instance by VACUUM, so an id should be fetched afresh and not stored.
  lda::store::SqliteStatement stmt = store.prepare(
      "SELECT name FROM \"" + store.schema() + "\".sqlite_schema WHERE type = 'table' AND "
      "rootpage = ?1 AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND "
      "upper(name) NOT LIKE 'QUARN\\_%' ESCAPE '\\'");
  sqlite3_bind_int64(stmt.get(), 1, id);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return {};
  // The string is built before stmt is destroyed; the column's text does not outlive its
  // statement.
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
}

// The state of a tablespace of the database this process is connected to: load pending
// while its table has an unfinished load, else normal.
int tablespace_query(uint32_t tablespace_id, quarn_tablespace_query* query,
                     quarn_status* status) {
  if (query == nullptr) return set_status(status, QUARN_BAD_ARGUMENT, "No query record.");
  // Compared before anything is written to the record, so a caller built for another layout gets
  // it back untouched. The length limit keeps the comparison inside the field even when it has no
  // terminator.
  if (std::strncmp(query->version, QUARN_TABLESPACE_VERSION, sizeof query->version) != 0) {
    return set_status(status, QUARN_BAD_VERSION,
                      "The tablespace query record's version is not " QUARN_TABLESPACE_VERSION ".");
  }
  // This follows the process's database connection, not the instance set by quarn_attach.
  std::optional<lda::store::ConnectedDatabase> connected = lda::store::connected_database();
  if (!connected) {
    return set_status(status, QUARN_NOT_CONNECTED, "No database connection exists.");
  }
  auto store = lda::store::StoreConnection::open(connected->instance, connected->database,
                                                 "QUARN");
  const std::string table = table_of_tablespace(*store, tablespace_id);
  if (table.empty()) {
    return set_status(status, QUARN_BAD_ARGUMENT,
                      "The database " + connected->database + " has no tablespace " +
                          std::to_string(tablespace_id) + ".");
  }
  query->id = tablespace_id;
  query->state = lda::quarn::load_pending(*store, table) ? QUARN_TABLESPACE_LOAD_PENDING
                                                         : QUARN_TABLESPACE_NORMAL;
  return set_status(status, QUARN_OK);
}

// The load program's progress with one file of the connected database.
int load_progress_query(const char* file, quarn_load_progress* progress, quarn_status* status) {
  if (file == nullptr || progress == nullptr) {
    return set_status(status, QUARN_BAD_ARGUMENT, "No file or progress record.");
  }
  *progress = quarn_load_progress{};
  std::optional<lda::store::ConnectedDatabase> connected = lda::store::connected_database();
  if (!connected) {
    return set_status(status, QUARN_NOT_CONNECTED, "No database connection exists.");
  }
  try {
    auto store = lda::store::StoreConnection::open(connected->instance, connected->database,
                                                   "QUARN");
    // A file without a recorded load leaves the zeroed record as it is and still answers QUARN_OK,
    // with 0 records and not complete.
    if (std::optional<lda::quarn::FileProgress> p = lda::quarn::file_progress(*store, file)) {
      progress->records = p->records;
      progress->complete = p->complete ? 1 : 0;
    }
  } catch (const lda::store::StoreError& e) {
    // A busy store is an ordinary answer while a load is writing, so the caller gets QUARN_IN_USE
    // and can ask again. Other errors go on unchanged to guarded(), which reports them as
    // QUARN_STORE_ERROR.
    if (!held_elsewhere(e.sqlite_code())) throw;
    return in_use(status, connected->database);
  }
  return set_status(status, QUARN_OK);
}

// What an SQLSTATE of this store means, for people.
const char* sqlstate_meaning(const char* sqlstate) {
  // Stays in place for any state not listed below, such as 58004.
  const char* meaning = "The store reported an error.";
  if (std::strcmp(sqlstate, "55006") == 0) {
    meaning = "The object cannot be used because another application is using it.";
  } else if (std::strcmp(sqlstate, "58031") == 0) {
    meaning = "A file or directory the operation needs was not found.";
  } else if (std::strcmp(sqlstate, "58030") == 0) {
    meaning = "An input or output error occurred.";
  } else if (std::strcmp(sqlstate, "42601") == 0) {
    meaning = "An argument is not valid.";
  } else if (std::strcmp(sqlstate, "08003") == 0) {
    meaning = "The connection does not exist.";
  } else if (std::strcmp(sqlstate, "42710") == 0) {
    meaning = "An object of that name exists already.";
  } else if (std::strcmp(sqlstate, "01000") == 0) {
    meaning = "A warning was returned.";
  }
  return meaning;
}

// Copies text into buffer, breaking lines at blanks so that none passes width columns.
int wrap_into(const std::string& text, char* buffer, int size, int width) {
  // Returns the length put into the buffer, or -1 when there is no buffer to write to. A width of
  // 0 or less turns wrapping off.
  if (buffer == nullptr || size <= 0) return -1;
  std::string out;
  if (width <= 0) {
    out = text;
  } else {
    std::size_t line_start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(pos, end - pos);
      const std::size_t limit = static_cast<std::size_t>(width);
      // The current line is never longer than limit, so the unsigned subtractions below cannot
      // wrap around.
      std::size_t line_length = out.size() - line_start;
      // The 1 is the blank before the word. At width 10, "one two three four" becomes "one two"
      // and "three four": three would need 7 + 1 + 5 = 13 columns, while four needs exactly 5 + 1
      // + 4 = 10.
      if (line_length > 0 && line_length + 1 + word.size() > limit) {
        out += '\n';
        line_start = out.size();
      } else if (line_length > 0) {
        out += ' ';
      }
      // A word longer than a line (a path) is broken where the line ends.
      while (word.size() > limit - (out.size() - line_start)) {
        std::size_t room = limit - (out.size() - line_start);
        out += word.substr(0, room);
        out += '\n';
        line_start = out.size();
        word.erase(0, room);
      }
      out += word;
      // Skips the one blank that ended the word. After the last word pos passes the end of the
      // text and the loop stops.
      pos = end + 1;
    }
  }
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s", out.c_str());
  // Measured in the buffer because snprintf returns the length it would have needed. With size 4,
  // "hello" is stored as "hel" and the answer is 3.
  return static_cast<int>(std::strlen(buffer));
}

// Runs the body and turns what escapes it (a StoreError or any other failure) into
// QUARN_STORE_ERROR with its text, so that nothing crosses the C boundary.
template <typename Body>
int guarded(quarn_status* status, Body body) noexcept {
  // Locks, handles and statements of the body are released while the exception unwinds, before the
  // status is written. Whatever the body had put into the status is replaced.
  try {
    return body();
  } catch (const std::exception& e) {
    return set_status_noexcept(status, QUARN_STORE_ERROR, e.what());
  } catch (...) {
    return set_status_noexcept(status, QUARN_STORE_ERROR, "an unexpected failure of the store");
  }
}

int create_database(const char* database_arg, quarn_status* status) {
  if (database_arg == nullptr || !lda::store::valid_store_name(database_arg)) {
    return set_status(status, QUARN_BAD_ARGUMENT, "The database name is not valid.");
  }
  const std::string database = lda::store::upper_case(database_arg);
  try {
    // The existing database is detected by the creation itself and not by a test beforehand. Other
    // exceptions pass through to guarded().
    lda::store::create_database(instance(), database);
  } catch (const lda::store::DatabaseExistsError&) {
    return set_status(status, QUARN_DATABASE_EXISTS,
                      "The database " + database + " exists already in instance " + instance() +
                          ".");
  }
  return set_status(status, QUARN_OK);
}

}  // namespace

extern "C" {

// Each export is one guarded body: an injected fault is answered first, then the work.

int quarn_start_manager(quarn_status* status) {
  return guarded(status, [&] {
    int code;
    if (injected("quarn_start_manager", status, &code)) return code;
    // Starting means no more than having the instance's folder: true from make_instance_directory
    // answers QUARN_OK and false answers QUARN_ALREADY_STARTED.
    return set_status(status, lda::store::make_instance_directory(instance())
                                  ? QUARN_OK
                                  : QUARN_ALREADY_STARTED);
  });
}

int quarn_create_database(const char* database, quarn_status* status) {
  return guarded(status, [&] {
    int code;
    if (injected("quarn_create_database", status, &code)) return code;
    return create_database(database, status);
  });
}

int quarn_attach(const char* instance_name, const char* user, const char* password,
                 quarn_status* status) {
  (void)user;
  (void)password;
  return guarded(status, [&] {
    int code;
    if (injected("quarn_attach", status, &code)) return code;
    // A null or empty name is accepted and clears the attachment, so instance() falls back to the
    // current instance, just as after quarn_detach.
    std::string name = instance_name ? instance_name : "";
    if (!name.empty() && !lda::store::valid_store_name(name)) {
      return set_status(status, QUARN_BAD_ARGUMENT,
                        "The instance name " + name + " is not valid.");
    }
    // The attachment holds for the whole process and not just for the calling thread.
    std::lock_guard<std::mutex> lock(attached_mutex);
    attached_instance = lda::store::upper_case(name);
    return set_status(status, QUARN_OK);
  });
}

int quarn_force_applications_all(quarn_status* status) {
  return guarded(status, [&] {
    int code;
    if (injected("quarn_force_applications_all", status, &code)) return code;
    // No connection is closed here. A database that another connection holds is still refused by
    // check_not_in_use afterwards.
    return set_status(status, QUARN_OK);
  });
}

// A null callback turns reporting off. The callback runs on the thread doing the backup or
// restore, between two steps, so a slow one prolongs the copy and its open transactions.
void quarn_set_progress(quarn_progress_fn callback, void* context) {
  try {
    std::lock_guard<std::mutex> lock(attached_mutex);
    progress_callback = callback;
    progress_context = context;
  } catch (...) {
  }
}

int quarn_detach(quarn_status* status) {
  return guarded(status, [&] {
    int code;
    if (injected("quarn_detach", status, &code)) return code;
    std::lock_guard<std::mutex> lock(attached_mutex);
    // Detaching when nothing is attached is fine and answers QUARN_OK too.
    attached_instance.clear();
    return set_status(status, QUARN_OK);
  });
}

int quarn_backup(const char* database, const char* user, const char* password,
                 const char* directory, char* timestamp, int64_t* size, quarn_status* status) {
  (void)user;
  (void)password;
  return guarded(status, [&] {
    int code;
    if (!injected("quarn_backup", status, &code)) {
      return backup(database, directory, timestamp, size, status);
    }
    // A warning does the work and then answers; an error or a full device does nothing.
    if (code <= 0 || code == QUARN_DEVICE_FULL) return code;
    // The injected warning already stands in *status, so the real backup reports into a record of
    // its own. That record replaces the warning only if the backup fails; otherwise the caller
    // sees the warning together with a finished image.
    quarn_status done{};
    const int rc = backup(database, directory, timestamp, size, &done);
    if (rc != QUARN_OK) {
      if (status != nullptr) *status = done;
      return rc;
    }
    return code;
  });
}

int quarn_check_image(const char* database, const char* directory, const char* timestamp,
                      quarn_status* status) {
  return guarded(status, [&] {
    int code;
    if (injected("quarn_check_image", status, &code)) return code;
    Db image;
    // Runs the same tests that restore() starts with and changes nothing. The image is closed when
    // the body returns.
    const int rc = open_sound_image(database, directory, timestamp, image, status);
    return rc == QUARN_OK ? set_status(status, QUARN_OK) : rc;
  });
}

int quarn_restore(const char* database, const char* directory, const char* timestamp,
                  const char* user, const char* password, quarn_status* status) {
  (void)user;
  (void)password;
  return guarded(status, [&] {
    int code;
    // Unlike in quarn_backup, an injected warning also replaces the work, so nothing is restored.
    if (injected("quarn_restore", status, &code)) return code;
    return restore(database, directory, timestamp, status);
  });
}

int quarn_single_tablespace_query(quarn_status* status, uint32_t tablespace_id,
                                  quarn_tablespace_query* query, uint32_t reserved) {
  (void)reserved;
  return guarded(status, [&] {
    int code;
    if (injected("quarn_single_tablespace_query", status, &code)) return code;
    return tablespace_query(tablespace_id, query, status);
  });
}

int quarn_load_progress_query(quarn_status* status, const char* file,
                              quarn_load_progress* progress) {
  return guarded(status, [&] {
    int code;
    if (injected("quarn_load_progress_query", status, &code)) return code;
    return load_progress_query(file, progress, status);
  });
}

int quarn_message_text(char* buffer, int size, int line_width, const quarn_status* status) {
  try {
    // A status without text has nothing to show, which includes QUARN_ALREADY_STARTED, as
    // quarn_start_manager sets it without a message.
    if (status == nullptr || status->code == QUARN_OK || status->text[0] == '\0') return -1;
    // The sign of the code becomes a letter, N for negative and W for positive: -7 with the text
    // "x" gives "QRN7N x", and 7 gives "QRN7W x".
    std::string text = "QRN" + std::to_string(status->code < 0 ? -status->code : status->code) +
                       (status->code < 0 ? "N " : "W ") + status->text;
    return wrap_into(text, buffer, size, line_width);
  } catch (...) {
    return -1;
  }
}

int quarn_sqlstate_text(char* buffer, int size, int line_width, const quarn_status* status) {
  try {
    // Unlike quarn_message_text, this needs no message text, because the sentence comes from the
    // SQLSTATE alone.
    if (status == nullptr || status->code == QUARN_OK) return -1;
    return wrap_into(std::string("SQLSTATE ") + status->sqlstate + ": " +
                         sqlstate_meaning(status->sqlstate),
                     buffer, size, line_width);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
