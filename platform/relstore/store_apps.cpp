/*
 * Probes for other users by trying to take an exclusive lock and giving it straight back, so no
 * data is changed.
 */
#include "store_apps.h"

#include <sqlite3.h>

#include <string>

#include "store_connection.h"

extern "C" int get_apps(const char* database, unsigned* flags) try {
  if (database == nullptr || flags == nullptr) return 80;
  *flags = 0;
  const std::string path =
      lda::store::database_path(lda::store::current_instance(), database);
  sqlite3* db = nullptr;
  // Without the create flag, a missing file fails here instead of being made.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can return a handle even when opening fails, so it is closed here too.
    sqlite3_close_v2(db);
    return 80;
  }
  // No busy wait: a lock held by anyone else means the database is in use now.
  sqlite3_busy_timeout(db, 0);
  int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) *flags |= APPS_DATABASE_IN_USE;
  if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  return rc == SQLITE_OK || (*flags & APPS_DATABASE_IN_USE) != 0 ? 0 : 80;
} catch (...) {
  return 80;
}
