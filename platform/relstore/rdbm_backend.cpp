/*
 * Configures, opens and closes a directory back end kept in an SQLite store, and maintains suffix
 * entries in two tables of the same store. Configuration lines fill the RdbmPrivate that
 * rdbm_back_init hangs on the back end; the finish mode checks it, and the mass-load mode checks
 * it again, connects and makes the missing tables. The suffix functions need that connection, so
 * they answer 1 or must not be called before it exists. They share it under RdbmAccessLock, run
 * each change in one transaction and answer with LDAP result codes. rdbm_back_close frees the
 * shared state, after which a handler filled earlier must not be used.
 */
#include "rdbm_backend.h"
#include "rdbm_changelog.h"

#include <ldap.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "msgcore.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "stashutil.h"

namespace {

using lda::store::StoreConnection;

// A new setting needs a value here, a row in kKeywords and a case in apply.
enum class Setting { database, user, password, instance, connections, location, process_pw };

// Ties two spellings of one setting together: the flat configuration word and the LDIF attribute.
struct Keyword {
  const char* flat;
  const char* attribute;
  Setting setting;
};

// Each attribute must begin with the prefix that find_keyword tests, because the comparison there
// skips that many characters of it without looking at them.
constexpr Keyword kKeywords[] = {
    {"databasename", "zorvex-slapdDbName", Setting::database},
    {"dbuserid", "zorvex-slapdDbUserID", Setting::user},
    {"dbuserpw", "zorvex-slapdDbUserPW", Setting::password},
    {"dbinstance", "zorvex-slapdDbInstance", Setting::instance},
    {"dbconnections", "zorvex-slapdDbConnections", Setting::connections},
    {"dblocation", "zorvex-slapdDbLocation", Setting::location},
    {"useprocessidpw", "zorvex-slapdUseProcessIdPw", Setting::process_pw},
};

// Any case. The LDIF attributes all begin "zorvex-slapd": one test sets the flat names
// apart from them.
const Keyword* find_keyword(const char* word) {
  // The length must stay equal to that of the literal in the next statement, since it is also the
  // offset at which both tails are compared.
  constexpr std::size_t kPrefix = 12;  // "zorvex-slapd"
  const bool attribute = strncasecmp(word, "zorvex-slapd", kPrefix) == 0;
  // With the prefix already matched, just the tails are compared: "ZORVEX-SLAPDDBNAME" leaves
  // "DBNAME", which equals "DbName" without regard to case and selects the database setting.
  for (const Keyword& k : kKeywords)
    if (attribute ? strcasecmp(word + kPrefix, k.attribute + kPrefix) == 0
                  : strcasecmp(word, k.flat) == 0)
      return &k;
  return nullptr;
}

// A stored password: the decoded text, or the value itself when it is not encoded.
std::string decode_password(const char* value) {
  char* clear = nullptr;
  // A failed decoding is no error here: the configured text itself then serves as the password.
  if (_slapd_utils_decode_buffer(value, &clear) != STASH_OK || clear == nullptr) return value;
  std::string out = clear;
  // The decoded buffer is released through the library that made it, after its text has been
  // copied into out.
  _slapd_utils_free_buffer(clear);
  return out;
}

// Stores one value; a keyword given twice keeps the later one. The number of connections goes
// through atoi, so a text without leading digits gives 0. For process_pw the first letter decides:
// "TRUE" and "t" switch it on, "F" or "1" switch it off.
void apply(RdbmPrivate& p, Setting setting, const char* value) {
  switch (setting) {
    case Setting::database: p.database = value; break;
    case Setting::user: p.user = value; break;
    case Setting::password: p.password = decode_password(value); break;
    case Setting::instance: p.instance = value; break;
    case Setting::connections: p.connections = std::atoi(value); break;
    case Setting::location: p.location = value; break;
    case Setting::process_pw: p.use_process_id_pw = strncasecmp(value, "T", 1) == 0; break;
  }
}

template <typename T>
T get(Slapi_PBlock* pb, int id) {
  // The value starts as zero or null, so a parameter that the block does not fill in reads as 0 or
  // a null pointer, which the callers test for.
  T value{};
  slapi_pblock_get(pb, id, &value);
  return value;
}

// Handles one configuration line: argv[0] is the keyword, argv[1] its value, and further arguments
// are ignored. Answers 0 when the value was stored and 1 otherwise; an empty line fails without a
// message, an unknown keyword or a missing value with one.
int configure_line(Slapi_PBlock* pb, RdbmPrivate& p) {
  const int argc = get<int>(pb, SLAPI_CONF_ARG_COUNT);
  char** argv = get<char**>(pb, SLAPI_CONF_ARG_VECTOR);
  const char* file = get<char*>(pb, SLAPI_CONF_FILE_NAME);
  const int line = get<int>(pb, SLAPI_CONF_LINE_NUMBER);
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return 1;
  const Keyword* keyword = find_keyword(argv[0]);
  if (keyword == nullptr) {
    PrintMessage(0, MSG_KIND_ERROR, 161, file != nullptr ? file : "", line, argv[0]);
    return 1;
  }
  if (argc < 2) {
    PrintMessage(0, MSG_KIND_ERROR, 10, file != nullptr ? file : "", line);
    return 1;
  }
  apply(p, keyword->setting, argv[1]);
  return 0;
}

// Answers 1 at the first setting that fails, so one message is printed per call. The three names
// must satisfy valid_store_name, while the password need only be non-empty. The other settings are
// not checked.
int check_settings(const RdbmPrivate& p) {
  const std::pair<const std::string*, const char*> required[] = {
      {&p.database, "databasename"}, {&p.user, "dbuserid"}, {&p.instance, "dbinstance"}};
  for (const auto& [value, name] : required)
    if (!lda::store::valid_store_name(*value)) {
      PrintMessage(0, MSG_KIND_ERROR, 160, name);
      return 1;
    }
  if (p.password.empty()) {
    PrintMessage(0, MSG_KIND_ERROR, 160, "dbuserpw");
    return 1;
  }
  return 0;
}

// Pairs of table name and column list, from which make_tables builds its CREATE TABLE statements.
// A changed list reaches only stores that do not have the table yet; a table that exists needs its
// own ALTER TABLE step, as the member-group columns have.
const char* const kTableDefinitions[][2] = {
    {kRdbmEntryTable,
     "(EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, DN_TRUNC VARCHAR(240) NOT NULL, "
     "DN LONG VARCHAR NOT NULL, CREATOR LONG VARCHAR, MODIFIER LONG VARCHAR, "
     "CREATE_TIMESTAMP VARCHAR(26), MODIFY_TIMESTAMP VARCHAR(26), ENTRYDATA LONG VARCHAR, "
     "ENTRYBLOB BLOB, ENTRYSIZE INTEGER)"},
    // The columns in the order of the bulk loader's rows: the entry, then its ancestor.
    {kRdbmDescTable, "(DEID INTEGER NOT NULL, AEID INTEGER NOT NULL)"},
    {kRdbmGroupDescTable, "(AEID INTEGER NOT NULL, DEID INTEGER NOT NULL, USAGE INTEGER)"},
    {kRdbmSourceTable, "(EID INTEGER NOT NULL PRIMARY KEY, ACLSRC INTEGER, OWNSRC INTEGER)"},
    // Also the table of the attribute zorvex-memberGroup, whose load file gives each value
    // with its prefix and reversed tail.
    {kRdbmMemberGroupTable,
     "(EID INTEGER NOT NULL, MEMBERGROUP VARCHAR(1000) NOT NULL, MEMBERGROUP_PREFIX "
     "VARCHAR(240), MEMBERGROUP_RTAIL VARCHAR(240))"},
    {kRdbmAclPropTable, "(EID INTEGER NOT NULL PRIMARY KEY, ACLPROP INTEGER)"},
    {kRdbmOwnerPropTable, "(EID INTEGER NOT NULL PRIMARY KEY, OWNERPROP INTEGER)"},
    {kRdbmAclPermTable,
     "(EID INTEGER NOT NULL, SUBJECTDN LONG VARCHAR NOT NULL, SUBJECTDN_TRUNC VARCHAR(240), "
     "SUBJECTTYPE INTEGER, KIND INTEGER, VALUE INTEGER, CLASS VARCHAR(32), PERMS INTEGER)"},
    {kRdbmEntryOwnerTable,
     "(EID INTEGER NOT NULL, OWNERDN LONG VARCHAR NOT NULL, OWNERDN_TRUNC VARCHAR(240), "
     "OWNERTYPE INTEGER)"},
    {kRdbmReplChangeTable,
     "(ID INTEGER PRIMARY KEY AUTOINCREMENT, DN LONG VARCHAR NOT NULL, TAG INTEGER NOT NULL, "
     "CHANGE LONG VARCHAR NOT NULL, TIME INTEGER NOT NULL)"},
    {kRdbmReplSentTable, "(ID INTEGER NOT NULL, REPLICA LONG VARCHAR NOT NULL, "
                         "PRIMARY KEY (ID, REPLICA))"},
    {kRdbmReplServiceTable, "(SERVICE VARCHAR(64) NOT NULL PRIMARY KEY, ONOFF INTEGER NOT NULL)"},
};

// Runs work in one deferred transaction: a store that has all it needs is only read (no
// write, no sync); a new store gets its tables in one write, with one sync, instead of one
// per statement, and never half of them. Throws StoreError (rolled back).
template <typename Work>
void in_one_transaction(StoreConnection& c, Work work) {
  // A plain BEGIN takes no lock until the first statement reads or writes, which is what lets a
  // complete store be opened without writing.
  c.execute("BEGIN");
  try {
    work();
    c.execute("COMMIT");
  } catch (...) {
    // The rollback can fail too, for instance when SQLite has already ended the transaction after
    // an error. That second failure is swallowed so that the caller sees the original one.
    try {
      c.execute("ROLLBACK");
    } catch (const lda::store::StoreError&) {
    }
    throw;
  }
}

// Brings the store up to the present set of tables, columns and indexes. Each step first asks
// whether its object is there, so running it at every start is harmless. It must run inside
// in_one_transaction, or a failure halfway would leave some of the tables behind.
void make_tables(RdbmPrivate& p) {
  for (const auto& [name, columns] : kTableDefinitions)
    if (!p.connection->object_exists("table", name))
      p.connection->execute(std::string("CREATE TABLE ") + name + " " + columns);
  // A member-group table made with only its first two columns gets the other two.
  for (const char* column : {"MEMBERGROUP_PREFIX", "MEMBERGROUP_RTAIL"}) {
    lda::store::SqliteStatement has = p.connection->prepare(
        std::string("SELECT 1 FROM pragma_table_info('") + kRdbmMemberGroupTable +
        "', ?1) WHERE name = ?2");
    sqlite3_bind_text(has.get(), 1, p.schema.c_str(), -1, SQLITE_TRANSIENT);
    // The column name is a literal that outlives the statement, so SQLite need not copy it.
    sqlite3_bind_text(has.get(), 2, column, -1, SQLITE_STATIC);
    if (sqlite3_step(has.get()) != SQLITE_ROW)
      p.connection->execute(std::string("ALTER TABLE ") + kRdbmMemberGroupTable +
                            " ADD COLUMN " + column + " VARCHAR(240)");
  }
  // Entries are found by their DN_TRUNC column (the bulk loader's exact-DN lookups).
  if (!p.connection->object_exists("index", "LDAP_ENTRY_TRUNC"))
    p.connection->execute("CREATE INDEX LDAP_ENTRY_TRUNC ON LDAP_ENTRY (DN_TRUNC)");
  // Propagation walks an entry's descendants by ancestor.
  if (!p.connection->object_exists("index", "LDAP_DESC_AEID"))
    p.connection->execute("CREATE INDEX LDAP_DESC_AEID ON LDAP_DESC (AEID)");
}

// Connects and makes the missing tables. Throws StoreError.
void start_store(RdbmPrivate& p) {
  // The connection is set before the tables are made, so an exception from the later steps leaves
  // it set; rdbm_back_config resets it then.
  p.connection = StoreConnection::open(p.instance, p.database, p.user);
  p.schema = p.connection->schema();
  in_one_transaction(*p.connection, [&] { make_tables(p); });
  // Builds names of the form "SCHEMA.TABLE". They are filled in after the transaction has
  // committed, so they name tables that exist.
  const auto qualified = [&](const char* name) { return p.schema + "." + name; };
  p.entry_table = qualified(kRdbmEntryTable);
  p.desc_table = qualified(kRdbmDescTable);
  p.group_desc_table = qualified(kRdbmGroupDescTable);
  p.source_table = qualified(kRdbmSourceTable);
  p.member_group_table = qualified(kRdbmMemberGroupTable);
  p.acl_prop_table = qualified(kRdbmAclPropTable);
  p.owner_prop_table = qualified(kRdbmOwnerPropTable);
}

}  // namespace

// Answers null for a back end of another type, whose be_private must not be cast to RdbmPrivate,
// and also null when rdbm_back_init has not run yet. Callers have to test the result.
RdbmPrivate* rdbm_private(Backend* be) {
  if (be == nullptr || be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0)
    return nullptr;
  return static_cast<RdbmPrivate*>(be->be_private);
}

// A second call keeps the existing state, so settings already read are not lost. Running out of
// memory gives 90.
extern "C" int rdbm_back_init(Backend* be) noexcept try {
  if (be == nullptr) return 1;
  if (be->be_private == nullptr) be->be_private = new RdbmPrivate();
  return 0;
} catch (...) {
  return 90;
}

// The mode in the parameter block chooses the work: one line, the final check, or the start of the
// store for a mass load. Answers 1 for a bad configuration or mode, 80 when the store fails and 90
// for any other exception.
extern "C" int rdbm_back_config(Slapi_PBlock* pb) noexcept try {
  auto* be = get<Backend*>(pb, SLAPI_BACKEND_REC);
  RdbmPrivate* p = rdbm_private(be);
  if (p == nullptr) return 1;
  switch (get<int>(pb, SLAPI_CONF_MODE)) {
    case SLAPI_CONF_MODE_LINE: return configure_line(pb, *p);
    case SLAPI_CONF_MODE_FINISH: return check_settings(*p);
    case SLAPI_CONF_MODE_MASSLOAD:
      if (check_settings(*p) != 0) return 1;
      try {
        start_store(*p);
      } catch (const lda::store::StoreError& error) {
        // Without the reset a connection whose tables were not made would look usable to
        // rdbm_suffix_handler, which tests just for its presence.
        p->connection.reset();
        PrintMessage(0, MSG_KIND_ERROR, 162, p->database.c_str(), p->instance.c_str(), error.what());
        return 80;
      }
      return 0;
    default: return 1;
  }
} catch (...) {
  return 90;
}

// Closes in a fixed order: the change log while the private state still exists, then the queue's
// connection, then the journal mode, and the state itself last.
extern "C" int rdbm_back_close(Backend* be) noexcept try {
  if (RdbmPrivate* p = rdbm_private(be)) {
    rdbm_changelog_close(be);
    // The replication queue's journal mode lasts while the back end runs: the store goes
    // back to its rollback journal (the write-ahead log checkpointed into it).
    p->queue_connection.reset();
    // SQLite can leave write-ahead mode only when no other connection has the database open, which
    // is why the queue's connection goes first. A failure here is ignored and the close goes on.
    if (p->queue_journal_set && p->connection != nullptr) {
      try {
        p->connection->execute("PRAGMA journal_mode=DELETE");
      } catch (const lda::store::StoreError&) {
      }
    }
    delete p;
    // Makes a second close find no state and answer 0, and lets rdbm_back_init create a fresh one.
    be->be_private = nullptr;
  }
  return 0;
} catch (...) {
  return 0;
}

// Makes a lock that the caller owns and gives back to rdbm_lock_free. *lock is written on success
// alone; the second argument is not used. Answers 1 for a null lock and 90 when the lock cannot be
// made.
extern "C" int rdbm_lock_init(pthread_rwlock_t** lock, const char*) noexcept {
  if (lock == nullptr) return 1;
  // The non-throwing form is needed because an exception leaving this noexcept function would end
  // the process.
  auto* made = new (std::nothrow) pthread_rwlock_t;
  if (made == nullptr) return 90;
  // Writers first: the replica threads take and release the read side all the time, and
  // a replica's removal must not wait behind them for ever.
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // With this kind a thread must not take the read side again while holding it: a writer waiting
  // in between would block the second request, and both would wait for ever.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(made, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  if (rc != 0) {
    delete made;
    return 90;
  }
  *lock = made;
  return 0;
}

// The lock must come from rdbm_lock_init and be held by no thread. Null is accepted and does
// nothing.
extern "C" void rdbm_lock_free(pthread_rwlock_t* lock) noexcept {
  if (lock == nullptr) return;
  pthread_rwlock_destroy(lock);
  delete lock;
}


// Registers the back end's functions under their ids. The casts to void* hide the signatures from
// the compiler, so a changed parameter list must be matched by hand wherever the function is
// called through the block. The first refusal answers -1 and leaves the earlier registrations in
// place.
extern "C" int rdbm_backend_init(Slapi_PBlock* pb) noexcept {
  const std::pair<int, void*> functions[] = {
      {SLAPI_PLUGIN_DB_CONFIG_FN, reinterpret_cast<void*>(&rdbm_back_config)},
      {SLAPI_PLUGIN_DB_INIT_FN, reinterpret_cast<void*>(&rdbm_back_init)},
      {SLAPI_PLUGIN_CLOSE_FN, reinterpret_cast<void*>(&rdbm_back_close)},
      {SLAPI_PLUGIN_DB_INIT_REPL_LIST_FN, reinterpret_cast<void*>(&RdbmInitializeReplicasList)},
      {SLAPI_PLUGIN_DB_REGISTER_SERVICE_FN, reinterpret_cast<void*>(&RdbmRegisterService)},
      {SLAPI_PLUGIN_DB_GET_REPL_ENTRIES_FN, reinterpret_cast<void*>(&RdbmGetReplEntries)},
      {SLAPI_PLUGIN_DB_REPLICA_DONE_FN, reinterpret_cast<void*>(&RdbmReplicaDone)},
      {SLAPI_PLUGIN_DB_INSERT_REPL_ENTRIES_FN, reinterpret_cast<void*>(&RdbmInsertReplEntries)},
      {SLAPI_PLUGIN_DB_DELETE_PROGRESS_FN, reinterpret_cast<void*>(&RdbmDeleteDnFromProgressTable)}};
  for (const auto& [id, function] : functions)
    if (slapi_pblock_set(pb, id, function) != 0) return -1;
  return 0;
}

// ---- suffix handler ----------------------------------------------------------------------

namespace {

// These two names serve the existence checks in rdbm_suffix_handler; the SQL texts spell the
// tables out, so a new name has to be changed in both.
constexpr const char* kSuffixEntryTable = "LDAP_SUFFIX_ENTRY";
constexpr const char* kSuffixValueTable = "LDAP_SUFFIX_VALUE";

// The context is the RdbmPrivate that rdbm_suffix_handler stored in the handler. It is filled in
// there only when a connection exists, hence no test here.
StoreConnection& connection_of(void* context) {
  return *static_cast<RdbmPrivate*>(context)->connection;
}

RdbmPrivate& private_of(void* context) { return *static_cast<RdbmPrivate*>(context); }

// Runs work inside one transaction; the work's result (0 commits, else rolls back), or
// 80 when the store fails.
template <typename Work>
int suffix_transaction(StoreConnection& c, Work work) {
  // IMMEDIATE takes the write lock at once, so a store locked by another connection shows up here
  // and not halfway through the work. If this statement throws, no transaction is open and the
  // exception goes to the caller.
  c.execute("BEGIN IMMEDIATE");
  int rc;
  try {
    rc = work();
  } catch (...) {
    // The exception stops here so that the ROLLBACK below is still reached.
    rc = 80;
  }
  c.execute(rc == 0 ? "COMMIT" : "ROLLBACK");
  return rc;
}

// Runs one statement with text parameters; SQLite's result of the last step.
int run(StoreConnection& c, const char* sql, std::initializer_list<const char*> parameters) {
  // Parameters are bound in list order from 1, so the list must follow the placeholders. A null
  // pointer is bound as SQL NULL.
  auto statement = c.prepare(sql);
  int index = 1;
  for (const char* parameter : parameters)
    sqlite3_bind_text(statement.get(), index++, parameter, -1, SQLITE_TRANSIENT);
  int rc;
  // Rows are discarded; the loop ends with SQLITE_DONE on success or an error code, and callers
  // compare with SQLITE_DONE.
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  return rc;
}

// The name is compared exactly, so it must be in the same normal form as the stored one.
bool entry_exists(StoreConnection& c, const char* ndn) {
  auto statement = c.prepare("SELECT 1 FROM LDAP_SUFFIX_ENTRY WHERE NDN = ?");
  sqlite3_bind_text(statement.get(), 1, ndn, -1, SQLITE_TRANSIENT);
  return sqlite3_step(statement.get()) == SQLITE_ROW;
}

// values is a flat list of type and value pairs ended by a null: {"cn", "a", null} stores one
// value. Types are stored as given and must be in lower case for apply_modification to find them.
// Answers 68 when the entry exists already.
int suffix_add(void* context, const char* ndn, const char* dn, const char* const* values) noexcept try {
  RdbmAccessLock lock(private_of(context));
  StoreConnection& c = connection_of(context);
  if (entry_exists(c, ndn)) return 68;
  // The entry and its values go in together: one value that fails takes the entry back out as
  // well.
  return suffix_transaction(c, [&] {
    if (run(c, "INSERT INTO LDAP_SUFFIX_ENTRY (NDN, DN) VALUES (?, ?)", {ndn, dn}) != SQLITE_DONE) return 80;
    for (const char* const* v = values; v != nullptr && v[0] != nullptr && v[1] != nullptr; v += 2)
      if (run(c, "INSERT INTO LDAP_SUFFIX_VALUE (NDN, TYPE, VALUE) VALUES (?, ?, ?)", {ndn, v[0], v[1]}) !=
          SQLITE_DONE)
        return 80;
    return 0;
  });
} catch (...) {
  return 80;
}

bool has_children(StoreConnection& c, const char* ndn);

// Answers 32 when there is no such entry and 66 when it has children.
int suffix_remove(void* context, const char* ndn) noexcept try {
  RdbmAccessLock lock(private_of(context));
  StoreConnection& c = connection_of(context);
  if (!entry_exists(c, ndn)) return 32;
  // An entry with entries below it stays: they would be left without a parent.
  if (has_children(c, ndn)) return 66;
  return suffix_transaction(c, [&] {
    // Both tables must be cleared, since nothing in their definitions links them: values left
    // behind would reappear under a later entry of the same name.
    const bool done = run(c, "DELETE FROM LDAP_SUFFIX_VALUE WHERE NDN = ?", {ndn}) == SQLITE_DONE &&
                      run(c, "DELETE FROM LDAP_SUFFIX_ENTRY WHERE NDN = ?", {ndn}) == SQLITE_DONE;
    return done ? 0 : 80;
  });
} catch (...) {
  return 80;
}

// ndn lies in scope of nbase (both in normal form; escaped commas do not separate).
bool in_scope(const std::string& ndn, const std::string& nbase, int scope) {
  // Scope 0 is the entry itself, 1 its direct children, 2 the entry and all below it.
  if (ndn == nbase) return scope != 1;  // one level: the children only
  // The name must end in the base and have a comma just before it. For "cn=a,o=x" and "o=x", of 8
  // and 3 characters, index 4 holds the comma. "xo=x" ends in "o=x" too, but index 0 holds an x,
  // so it is rejected.
  if (ndn.size() <= nbase.size() || ndn.compare(ndn.size() - nbase.size(), nbase.size(), nbase) != 0 ||
      ndn[ndn.size() - nbase.size() - 1] != ',')
    return false;
  if (scope == 2) return true;
  if (scope != 1) return false;
  // What precedes the base and its comma must be a single component: "cn=a" passes, "cn=b,cn=a"
  // holds a comma and is a level too deep.
  const std::string rdn = ndn.substr(0, ndn.size() - nbase.size() - 1);
  for (size_t i = 0; i < rdn.size(); ++i) {
    // Skips the character after a backslash, so the comma in "cn=a\,b" does not count as a
    // separator.
    if (rdn[i] == '\\') ++i;
    else if (rdn[i] == ',') return false;
  }
  return true;
}

// A null type matches any entry, and so does objectclass with "*", without looking at the stored
// values. With another type, value must not be null.
bool value_matches(StoreConnection& c, const std::string& ndn, const char* type, const char* value) {
  if (type == nullptr || (strcasecmp(type, "objectclass") == 0 && std::strcmp(value, "*") == 0))
    return true;
  // The value "*" asks whether the type is present at all and has two placeholders; otherwise a
  // third one takes the value, compared without regard to ASCII case. The type is compared
  // exactly.
  auto statement = c.prepare(std::strcmp(value, "*") == 0
                                 ? "SELECT 1 FROM LDAP_SUFFIX_VALUE WHERE NDN = ? AND TYPE = ?"
                                 : "SELECT 1 FROM LDAP_SUFFIX_VALUE WHERE NDN = ? AND TYPE = ? "
                                   "AND VALUE = ? COLLATE NOCASE");
  sqlite3_bind_text(statement.get(), 1, ndn.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement.get(), 2, type, -1, SQLITE_TRANSIENT);
  if (std::strcmp(value, "*") != 0) sqlite3_bind_text(statement.get(), 3, value, -1, SQLITE_TRANSIENT);
  return sqlite3_step(statement.get()) == SQLITE_ROW;
}

// Counts the matching entries and returns no names. With "o=x", "cn=a,o=x" and "cn=b,cn=a,o=x"
// stored, a null type and base "o=x", the scopes 0, 1 and 2 give 1, 1 and 3. The count is
// meaningful only when the result is 0; a missing base answers 32.
int suffix_search(void* context, const char* nbase, int scope, const char* type, const char* value,
                  int* count) noexcept try {
  RdbmAccessLock lock(private_of(context));
  StoreConnection& c = connection_of(context);
  *count = 0;
  if (!entry_exists(c, nbase)) return 32;
  std::vector<std::string> candidates;
  {
    // All names are read first, and the block ends this statement before value_matches runs its
    // own queries. The whole table is read whatever the base is.
    auto statement = c.prepare("SELECT NDN FROM LDAP_SUFFIX_ENTRY");
    while (sqlite3_step(statement.get()) == SQLITE_ROW)
      candidates.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
  }
  for (const std::string& ndn : candidates)
    if (in_scope(ndn, nbase, scope) && value_matches(c, ndn, type, value)) ++*count;
  return 0;
} catch (...) {
  return 80;
}

}  // namespace

// Makes the two suffix tables when needed, then fills the handler; on any failure the handler is
// left untouched. It carries a bare pointer to the private state, so it is valid until
// rdbm_back_close. Answers 1 when the store has not been started.
int rdbm_suffix_handler(Backend* be, Slapi_SuffixHandler* handler) noexcept try {
  RdbmPrivate* p = rdbm_private(be);
  if (p == nullptr || !p->connection || handler == nullptr) return 1;
  StoreConnection& c = *p->connection;
  in_one_transaction(c, [&] {
    if (!c.object_exists("table", kSuffixEntryTable))
      c.execute(
          "CREATE TABLE LDAP_SUFFIX_ENTRY (NDN VARCHAR(1000) NOT NULL PRIMARY KEY, "
          "DN LONG VARCHAR NOT NULL)");
    if (!c.object_exists("table", kSuffixValueTable))
      c.execute(
          "CREATE TABLE LDAP_SUFFIX_VALUE (NDN VARCHAR(1000) NOT NULL, "
          "TYPE VARCHAR(240) NOT NULL, VALUE LONG VARCHAR)");
  });
  *handler = Slapi_SuffixHandler{p, suffix_add, suffix_remove, suffix_search};
  return 0;
} catch (...) {
  return 80;
}

namespace {

std::string lower_case(const char* text) {
  std::string out = text;
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative; hence the cast.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Tests the stored names with one-level scope and stops at the first direct child.
bool has_children(StoreConnection& c, const char* ndn) {
  auto statement = c.prepare("SELECT NDN FROM LDAP_SUFFIX_ENTRY");
  while (sqlite3_step(statement.get()) == SQLITE_ROW)
    if (in_scope(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)), ndn, 1)) return true;
  return false;
}

// One modification of an entry's values. 0 or 80.
int apply_modification(StoreConnection& c, const char* ndn, const LDAPMod& mod) {
  const std::string type = lower_case(mod.mod_type);
  // mod_op carries the operation and the flag for binary values in one number; the flag is masked
  // off so that the comparisons below see the bare operation.
  const int op = mod.mod_op & ~LDAP_MOD_BVALUES;
  const bool binary = (mod.mod_op & LDAP_MOD_BVALUES) != 0;
  // Both forms of value list are copied into one vector. A null list and an empty one come out
  // alike, as no values.
  std::vector<std::string> values;
  for (int i = 0; binary ? mod.mod_bvalues != nullptr && mod.mod_bvalues[i] != nullptr
                         : mod.mod_values != nullptr && mod.mod_values[i] != nullptr;
       ++i)
    values.push_back(binary ? std::string(mod.mod_bvalues[i]->bv_val, mod.mod_bvalues[i]->bv_len)
                            : std::string(mod.mod_values[i]));
  const auto ok = [](int rc) { return rc == SQLITE_DONE; };
  // Replace clears the type before the new values go in, so a replace without values removes the
  // type, just as a delete without values does.
  if (op == LDAP_MOD_REPLACE || (op == LDAP_MOD_DELETE && values.empty()))
    if (!ok(run(c, "DELETE FROM LDAP_SUFFIX_VALUE WHERE NDN = ? AND TYPE = ?", {ndn, type.c_str()}))) return 80;
  // Deleting a value that is not stored still succeeds, since a DELETE of no rows ends in
  // SQLITE_DONE. Adding skips a value that is present in any ASCII case, so replacing with "A" and
  // "a" stores just "A".
  for (const std::string& value : values) {
    const char* v = value.c_str();
    if (op == LDAP_MOD_DELETE) {
      if (!ok(run(c, "DELETE FROM LDAP_SUFFIX_VALUE WHERE NDN = ? AND TYPE = ? AND VALUE = ? COLLATE NOCASE",
                  {ndn, type.c_str(), v})))
        return 80;
    } else if (!ok(run(c, "INSERT INTO LDAP_SUFFIX_VALUE (NDN, TYPE, VALUE) SELECT ?1, ?2, ?3 WHERE NOT EXISTS "
                          "(SELECT 1 FROM LDAP_SUFFIX_VALUE WHERE NDN = ?1 AND TYPE = ?2 AND VALUE = ?3 "
                          "COLLATE NOCASE)",
                       {ndn, type.c_str(), v}))) {
      return 80;
    }
  }
  return 0;
}

}  // namespace

// Applies the null-terminated list in order within one transaction: when the third modification
// fails, the first two are undone. A null list changes nothing and answers 0. Answers 32 for a
// missing entry.
int rdbm_suffix_modify(Backend* be, const char* ndn, ldapmod** mods) noexcept try {
  RdbmPrivate* p = rdbm_private(be);
  if (p == nullptr || !p->connection || ndn == nullptr) return 1;
  RdbmAccessLock lock(*p);
  StoreConnection& c = *p->connection;
  if (!entry_exists(c, ndn)) return 32;
  return suffix_transaction(c, [&] {
    for (ldapmod** m = mods; m != nullptr && *m != nullptr; ++m)
      if (const int rc = apply_modification(c, ndn, **m); rc != 0) return rc;
    return 0;
  });
} catch (...) {
  return 80;
}

// Renames an entry without children; they carry its name inside their own and would keep the old
// one, so it answers 66 for them. A missing entry answers 32.
int rdbm_suffix_rename(Backend* be, const char* ndn, const char* new_ndn, const char* new_dn) noexcept try {
  RdbmPrivate* p = rdbm_private(be);
  if (p == nullptr || !p->connection || ndn == nullptr || new_ndn == nullptr || new_dn == nullptr) return 1;
  RdbmAccessLock lock(*p);
  StoreConnection& c = *p->connection;
  if (!entry_exists(c, ndn)) return 32;
  if (has_children(c, ndn)) return 66;
  // An entry does not collide with itself: when the normal form stays the same, the rename may
  // still change the spelling kept in DN.
  if (std::strcmp(ndn, new_ndn) != 0 && entry_exists(c, new_ndn)) return 68;
  return suffix_transaction(c, [&] {
    // Values belong to their entry through NDN alone, so they have to move with it. If either
    // update fails, both are rolled back.
    const bool done =
        run(c, "UPDATE LDAP_SUFFIX_ENTRY SET NDN = ?, DN = ? WHERE NDN = ?", {new_ndn, new_dn, ndn}) == SQLITE_DONE &&
        run(c, "UPDATE LDAP_SUFFIX_VALUE SET NDN = ? WHERE NDN = ?", {new_ndn, ndn}) == SQLITE_DONE;
    return done ? 0 : 80;
  });
} catch (...) {
  return 80;
}
