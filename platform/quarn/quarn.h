/* The store's client calls: start the database manager, attach to an instance, create a
 * database, force applications off, detach, back up and restore a database, the
 * tablespace query, and the texts of a call's status.
 *
 * Every call fills the caller's status record and returns its code: 0 success, negative
 * an error, positive a warning. A database is one SQLite file of its instance
 * (store_connection.h); the instance is the attached one, else QUARNINSTANCE, else
 * "LDAPQUARN".
 *
 * Backup and restore copy whole databases with SQLite's online backup API. They are
 * offline operations: when another connection holds the database in a transaction at
 * that moment (reading or writing), they answer QUARN_IN_USE at once and change nothing;
 * callers wait and try again. An image is the file "<DATABASE>.<timestamp>.qbk" in the
 * backup directory, the timestamp "yyyymmddhhmmss" (UTC; a later second when that name
 * is taken).
 *
 * The store has no users: user names and passwords are accepted and not checked.
 *
 * Backup and restore copy in steps. The source is read in one read transaction, so an
 * image is one state of its database; the database being restored changes in one write
 * transaction that commits with the last step, so a restore cut short (even by a kill)
 * leaves the database as it was. After each step the progress callback, when one is set,
 * is told the bytes copied so far and the total.
 *
 * Test faults (QUARN_FAULTS, store_fault.h): "quarn_backup.kill=P" and "quarn_restore.kill=P"
 * kill the process with SIGKILL once P pages are copied; an injected positive code other
 * than 2059 on quarn_backup does the backup and then answers the code as a warning.
 */
#ifndef LDA_QUARN_H
#define LDA_QUARN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QUARN_OK = 0,
  QUARN_ALREADY_STARTED = -1026, /* start: the manager was running already */
  QUARN_IN_USE = -1035,          /* backup, restore: the database is in use */
  QUARN_DEVICE_FULL = 2059,      /* backup: the backup device is full (nothing kept) */
  QUARN_BAD_ARGUMENT = -1901,    /* a missing or malformed argument or name */
  QUARN_BAD_PATH = -1902,        /* the backup directory does not exist or is not usable */
  QUARN_NO_DATABASE = -1013,     /* the database does not exist ("database not found") */
  QUARN_DATABASE_EXISTS = -1005, /* create: a database of that name exists already */
  QUARN_NOT_CONNECTED = -1024,   /* tablespace query: the process has no connection */
  QUARN_NO_IMAGE = -1904,        /* restore: no image of that database and timestamp */
  QUARN_BAD_IMAGE = -1905,       /* restore: the image is not a sound database */
  QUARN_STORE_ERROR = -1906,     /* the store failed; the status text says how */
  QUARN_BAD_VERSION = -1907      /* tablespace query: the record's version is not known */
};

enum { QUARN_TIMESTAMP_SIZE = 15 }; /* "yyyymmddhhmmss" and the NUL */

typedef struct quarn_status {
  int32_t code;
  char sqlstate[6];  /* five characters and the NUL */
  char text[512];    /* what happened, for people; empty on success */
} quarn_status;

/* The tablespace query record; the caller sets version to QUARN_TABLESPACE_VERSION. */
#define QUARN_TABLESPACE_VERSION "TBSQ0030"
enum {
  QUARN_TABLESPACE_NORMAL = 0,
  QUARN_TABLESPACE_LOAD_PENDING = 0x0008 /* its table has a load that did not finish */
};
typedef struct quarn_tablespace_query {
  char version[9];
  uint32_t id;
  uint32_t state; /* QUARN_TABLESPACE_NORMAL or QUARN_TABLESPACE_LOAD_PENDING */
} quarn_tablespace_query;

/* Told during a backup or restore how far the copy has come. */
typedef void (*quarn_progress_fn)(int64_t done_bytes, int64_t total_bytes, void* context);

/* Sets the process's progress callback (null: none) for the following backups and
 * restores. */
void quarn_set_progress(quarn_progress_fn callback, void* context);

/* Makes the instance's directory when missing: QUARN_OK when it did, else
 * QUARN_ALREADY_STARTED. */
int quarn_start_manager(quarn_status* status);

/* Makes a new, empty database of the instance (and the instance's directory when missing,
 * as quarn_start_manager would). QUARN_DATABASE_EXISTS, with nothing changed, when it
 * exists; QUARN_BAD_ARGUMENT for a name that is not letters, digits and underscores. This
 * is the only call that makes a database: connections open existing ones only. */
int quarn_create_database(const char* database, quarn_status* status);

/* Sets the instance the following calls work on (null or empty: QUARNINSTANCE). */
int quarn_attach(const char* instance, const char* user, const char* password,
                 quarn_status* status);

/* Other processes' connections cannot be closed from here; this succeeds, and a backup or
 * restore finds out whether they still hold the database. */
int quarn_force_applications_all(quarn_status* status);

int quarn_detach(quarn_status* status);

/* Backs up a database into directory (which must exist): the image's timestamp goes to
 * timestamp (QUARN_TIMESTAMP_SIZE bytes) and its size in bytes to size (either may be
 * null). The image is written under a temporary name and renamed when complete. */
int quarn_backup(const char* database, const char* user, const char* password,
                 const char* directory, char* timestamp, int64_t* size, quarn_status* status);

/* Checks the image of that database and timestamp in directory as quarn_restore does
 * before it changes anything (QUARN_NO_IMAGE, QUARN_BAD_IMAGE), changing nothing. */
int quarn_check_image(const char* database, const char* directory, const char* timestamp,
                      quarn_status* status);

/* Replaces the content of a database (made when missing) with the image of that database
 * and timestamp in directory; the image is checked first, and the database is replaced
 * in one transaction or not at all. */
int quarn_restore(const char* database, const char* directory, const char* timestamp,
                  const char* user, const char* password, quarn_status* status);

/* The state of a tablespace of the database this process is connected to through the
 * statement interface (the latest DBXConnect still open; QUARN_NOT_CONNECTED when there is
 * none). Each table is its own tablespace, its id the TBSPACEID that SYSCAT.TABLES shows;
 * an id no table has is QUARN_BAD_ARGUMENT. The state is load pending while the load
 * program has an unfinished load of the table (its progress record says so: the load
 * was killed or stopped after a consistency point and must be restarted), else normal.
 * reserved is passed on unchanged by callers (65533). */
int quarn_single_tablespace_query(quarn_status* status, uint32_t tablespace_id,
                                  quarn_tablespace_query* query, uint32_t reserved);

/* How far the load program has come with one file, for a process connected to the
 * database as for the tablespace query: the input records of the file it committed so far
 * and whether it loaded the whole file (the progress record of the load, matched to the
 * file's path, size and modification time). A file it has committed nothing of has 0 and
 * 0. QUARN_IN_USE when the store cannot be read at this moment (it is busy); the caller
 * asks again later. */
typedef struct quarn_load_progress {
  int64_t records;
  int32_t complete;
} quarn_load_progress;
int quarn_load_progress_query(quarn_status* status, const char* file,
                              quarn_load_progress* progress);

/* The status's message text, or the text of its SQLSTATE, wrapped at line_width columns
 * (0: not wrapped) into buffer (always NUL-terminated when size > 0). Returns the length
 * written, or -1 when the status has no text (success). */
int quarn_message_text(char* buffer, int size, int line_width, const quarn_status* status);
int quarn_sqlstate_text(char* buffer, int size, int line_width, const quarn_status* status);

#ifdef __cplusplus
}
#endif

#endif
