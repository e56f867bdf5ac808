// The replication slots of the store's back end: the queue of changes kept in the store.
#include <errno.h>
#include <fcntl.h>
#include <ldap.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "msgcore.h"
#include "rdbm_backend.h"
#include "slapi_repl.h"
#include "srvplugapi.h"
#include "store_fault.h"
#include "unique_fd.h"

namespace {

using lda::store::SqliteStatement;
using lda::store::StoreConnection;

template <typename T>
T get(Slapi_PBlock* pb, int id) {
  T value{};
  slapi_pblock_get(pb, id, &value);
  return value;
}

// Puts the store in write-ahead journal mode: one sync per commit instead of the rollback
// journal's several. Should another process hold the store so that the mode cannot change,
// the store keeps its mode. True when the store is in write-ahead mode.
bool set_queue_journal(lda::store::StoreConnection& c) {
  try {
    auto s = c.prepare("PRAGMA journal_mode=WAL");
    const bool wal = sqlite3_step(s.get()) == SQLITE_ROW &&
                     sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), "wal") == 0;
    if (wal) c.execute("PRAGMA synchronous=FULL");
    return wal;
  } catch (const lda::store::StoreError&) {
    return false;
  }
}

// In write-ahead mode, a record that a replica has a change (or that none owes it any more)
// is committed without a sync of its own: a power loss may take back only such records from
// the end of the journal, never a queued change, and the change is then sent again (a
// replica answers a repeated change with a code counted as sent). A queued change is
// synced before its call returns (sync_journal), but after the store is released, so that
// the replica threads record what they have sent while the disk works.
class UnsyncedCommits {
 public:
  UnsyncedCommits(StoreConnection& c, bool wal) : c_(c), set_(wal) {
    if (set_) set_ = set_level("NORMAL");
  }
  ~UnsyncedCommits() {
    if (set_) set_level("FULL");
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  // True while commits go without a sync.
  bool unsynced() const { return set_; }

 private:
  bool set_level(const char* level) {
    try {
      c_.execute_kept(std::string("PRAGMA synchronous=") + level);
      return true;
    } catch (const lda::store::StoreError&) {
      return false;
    }
  }
  StoreConnection& c_;
  bool set_;
};

// Syncs the write-ahead journal of the store at path, whose last commit went without a
// sync: everything committed to it so far is then on disk. Needs no access lock (its own
// descriptor). True on success.
bool sync_journal(const std::string& path) {
  lda::UniqueFd journal(::open((path + "-wal").c_str(), O_RDWR | O_CLOEXEC));
  return journal.get() >= 0 && ::fdatasync(journal.get()) == 0;
}

// The started store of the block's back end, or null.
RdbmPrivate* started(Slapi_PBlock* pb) {
  RdbmPrivate* p = rdbm_private(get<Backend*>(pb, SLAPI_BACKEND_REC));
  if (p == nullptr || p->connection == nullptr) return nullptr;
  return p;
}

// A second connection to the store whose commits go without a sync, or null.
std::unique_ptr<StoreConnection> open_queue_connection(const RdbmPrivate& p) {
  try {
    auto c = StoreConnection::open(p.instance, p.database, p.user);
    c->execute("PRAGMA synchronous=NORMAL");
    return c;
  } catch (const lda::store::StoreError&) {
    return nullptr;
  }
}

// The started store of a slot that writes the queue; the queue's journal mode is set at the
// first such call (the bulk loader, which only reads the replica list, leaves the store in
// its rollback journal).
RdbmPrivate* queue_started(Slapi_PBlock* pb) {
  RdbmPrivate* p = started(pb);
  if (p == nullptr) return nullptr;
  RdbmAccessLock lock(*p);
  if (!p->queue_journal_set) {
    p->queue_journal_set = true;
    p->queue_wal = set_queue_journal(*p->connection);
    if (p->queue_wal) p->queue_connection = open_queue_connection(*p);
  }
  return p;
}

// The connection the queue's writes go through, and whether its commits go without a
// sync; without a queue connection, the store connection's level is switched for as long
// as this lives. Under the access lock.
class QueueWrites {
 public:
  explicit QueueWrites(RdbmPrivate& p)
      : p_(p),
        c_(p.queue_connection ? *p.queue_connection : *p.connection),
        switched_(c_, p.queue_wal && !p.queue_connection) {}
  StoreConnection& connection() { return c_; }
  bool unsynced() const { return p_.queue_connection != nullptr || switched_.unsynced(); }

 private:
  const RdbmPrivate& p_;
  StoreConnection& c_;
  UnsyncedCommits switched_;
};

using AccessLock = RdbmAccessLock;

void bind_text(sqlite3_stmt* s, int index, const char* text) {
  if (text == nullptr)
    sqlite3_bind_null(s, index);
  else
    sqlite3_bind_text(s, index, text, -1, SQLITE_TRANSIENT);
}

void step_done(StoreConnection& c, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE)
    throw lda::store::StoreError(sqlite3_extended_errcode(c.db()), sqlite3_errmsg(c.db()));
}

void step_done(StoreConnection& c, SqliteStatement& s) { step_done(c, s.get()); }

// Steps a kept statement to its end and resets it, even when it fails.
void step_kept_done(StoreConnection& c, sqlite3_stmt* s) {
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() { sqlite3_reset(s); }
  } reset{s};
  step_done(c, s);
}

char* copy_column(sqlite3_stmt* s, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return strdup(text != nullptr ? text : "");
}

// Runs work inside one transaction: 0, or 80 (rolled back) when the store fails; a store
// that cannot be written at all (its lock stayed busy) is reported with the reason.
template <typename Work>
int in_transaction(StoreConnection& c, Work work) {
  try {
    c.execute_kept("BEGIN IMMEDIATE");
  } catch (const lda::store::StoreError& error) {
    PrintMessage(0, MSG_KIND_ERROR, 163, c.database().c_str(), c.instance().c_str(), error.what());
    return 80;
  }
  try {
    work();
    c.execute_kept("COMMIT");
    return 0;
  } catch (const lda::store::StoreError&) {
    try {
      c.execute_kept("ROLLBACK");
    } catch (const lda::store::StoreError&) {
    }
    return 80;
  }
}

std::vector<char*> sent_list(StoreConnection& c, unsigned long id) {
  std::vector<char*> sent;
  auto s = c.prepare("SELECT REPLICA FROM LDAP_REPL_SENT WHERE ID = ? ORDER BY REPLICA");
  sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(id));
  while (sqlite3_step(s.get()) == SQLITE_ROW) sent.push_back(copy_column(s.get(), 0));
  sent.push_back(nullptr);
  return sent;
}

}  // namespace

extern "C" int RdbmInsertReplEntries(Slapi_PBlock* pb) try {
  RdbmPrivate* p = queue_started(pb);
  auto* id = get<unsigned long*>(pb, SLAPI_REPL_CHANGE_ID);
  const char* dn = get<char*>(pb, SLAPI_REPL_DN);
  const char* text = get<char*>(pb, SLAPI_REPL_TEXT);
  if (p == nullptr || id == nullptr || dn == nullptr || text == nullptr) return 1;
  const int length = get<int>(pb, SLAPI_REPL_TEXT_LENGTH);
  int rc = 0;
  bool unsynced = false;
  std::string path;
  {
    AccessLock lock(*p);
    QueueWrites writes(*p);
    StoreConnection& c = writes.connection();
    unsynced = writes.unsynced();
    path = c.path();
    rc = in_transaction(c, [&] {
      sqlite3_stmt* s =
          c.kept("INSERT INTO LDAP_REPL_CHANGE (DN, TAG, CHANGE, TIME) VALUES (?, ?, ?, ?)");
      bind_text(s, 1, dn);
      sqlite3_bind_int(s, 2, get<int>(pb, SLAPI_REPL_TAG));
      sqlite3_bind_text(s, 3, text, length > 0 ? length : -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(std::time(nullptr)));
      step_kept_done(c, s);
      *id = static_cast<unsigned long>(sqlite3_last_insert_rowid(c.db()));
    });
  }
  // A change whose sync fails stays in the store (a start loads it) but is not queued now.
  if (rc == 0 && unsynced && !sync_journal(path)) return 80;
  return rc;
} catch (...) {
  return 80;
}

extern "C" int RdbmGetReplEntries(Slapi_PBlock* pb) try {
  RdbmPrivate* p = started(pb);
  auto** out = get<ReplStoredChange**>(pb, SLAPI_REPL_CHANGES);
  if (p == nullptr || out == nullptr) return 1;
  *out = nullptr;
  AccessLock lock(*p);
  StoreConnection& c = *p->connection;
  ReplStoredChange* head = nullptr;
  ReplStoredChange** tail = &head;
  auto s = c.prepare("SELECT ID, DN, TAG, CHANGE, TIME FROM LDAP_REPL_CHANGE ORDER BY ID");
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto* change = static_cast<ReplStoredChange*>(std::calloc(1, sizeof(ReplStoredChange)));
    if (change == nullptr) {
      repl_stored_changes_free(head);
      return 90;
    }
    *tail = change;
    tail = &change->next;
    change->id = static_cast<unsigned long>(sqlite3_column_int64(s.get(), 0));
    change->dn = copy_column(s.get(), 1);
    change->tag = sqlite3_column_int(s.get(), 2);
    change->text = copy_column(s.get(), 3);
    change->time = static_cast<long>(sqlite3_column_int64(s.get(), 4));
    std::vector<char*> sent = sent_list(c, change->id);
    change->sent = static_cast<char**>(std::calloc(sent.size(), sizeof(char*)));
    if (change->sent != nullptr) std::memcpy(change->sent, sent.data(), sent.size() * sizeof(char*));
    if (change->dn == nullptr || change->text == nullptr || change->sent == nullptr) {
      if (change->sent == nullptr)
        for (char* dn : sent) std::free(dn);
      repl_stored_changes_free(head);
      return 90;
    }
  }
  if (rc != SQLITE_DONE) {
    repl_stored_changes_free(head);
    return 80;
  }
  *out = head;
  return 0;
} catch (...) {
  return 80;
}

namespace {

// The fault "repl.done.kill=N" (store_fault.h): the Nth record of a sent change is never
// written, the process is killed first, as if it died between the replica's answer and
// the record.
void kill_before_record() {
  static const std::optional<long> armed = lda::store::injected_fault("repl.done.kill");
  static std::atomic<long> calls{0};
  if (armed && ++calls == *armed) ::kill(::getpid(), SIGKILL);
}

}  // namespace

extern "C" int RdbmReplicaDone(Slapi_PBlock* pb) try {
  const int mark = get<int>(pb, SLAPI_REPL_MARK);
  if (mark == 0) kill_before_record();
  RdbmPrivate* p = queue_started(pb);
  auto* id = get<unsigned long*>(pb, SLAPI_REPL_CHANGE_ID);
  if (p == nullptr || id == nullptr) return 1;
  const char* replica = get<char*>(pb, SLAPI_REPL_REPLICA_DN);
  if (mark != 0 && replica == nullptr) return 1;
  // A mark is kept in the sent list as the replica's DN after REPL_TRIED_PREFIX; a record
  // that the replica has the change takes its mark away.
  const std::string marked = replica != nullptr ? std::string(REPL_TRIED_PREFIX) + replica : std::string();
  AccessLock lock(*p);
  QueueWrites writes(*p);
  StoreConnection& c = writes.connection();
  return in_transaction(c, [&] {
    const char* const sql[] = {"DELETE FROM LDAP_REPL_SENT WHERE ID = ?",
                               "DELETE FROM LDAP_REPL_CHANGE WHERE ID = ?"};
    if (mark <= 0 && replica != nullptr) {
      sqlite3_stmt* s = c.kept("DELETE FROM LDAP_REPL_SENT WHERE ID = ? AND REPLICA = ?");
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(*id));
      bind_text(s, 2, marked.c_str());
      step_kept_done(c, s);
      if (mark < 0) return;
    }
    if (replica != nullptr) {
      // A change that has left the queue meanwhile (dropped, or sent by all) gets no row.
      sqlite3_stmt* s = c.kept(
          "INSERT OR IGNORE INTO LDAP_REPL_SENT (ID, REPLICA) SELECT ?1, ?2 WHERE EXISTS "
          "(SELECT 1 FROM LDAP_REPL_CHANGE WHERE ID = ?1)");
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(*id));
      bind_text(s, 2, mark > 0 ? marked.c_str() : replica);
      step_kept_done(c, s);
      return;
    }
    for (const char* statement : sql) {
      sqlite3_stmt* s = c.kept(statement);
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(*id));
      step_kept_done(c, s);
    }
  });
} catch (...) {
  return 80;
}

extern "C" int RdbmDeleteDnFromProgressTable(Slapi_PBlock* pb) try {
  RdbmPrivate* p = started(pb);
  const char* replica = get<char*>(pb, SLAPI_REPL_REPLICA_DN);
  const char* new_dn = get<char*>(pb, SLAPI_REPL_NEW_REPLICA_DN);
  if (p == nullptr || replica == nullptr) return 1;
  const std::string marked = std::string(REPL_TRIED_PREFIX) + replica;
  AccessLock lock(*p);
  StoreConnection& c = *p->connection;
  return in_transaction(c, [&] {
    if (new_dn == nullptr) {
      auto s = c.prepare("DELETE FROM LDAP_REPL_SENT WHERE REPLICA = ? OR REPLICA = ?");
      bind_text(s.get(), 1, replica);
      bind_text(s.get(), 2, marked.c_str());
      step_done(c, s);
      return;
    }
    // A renamed replica keeps what it was sent, and its marks; a row the new DN holds
    // already (a replica of that DN before) stays as it is.
    const std::string new_marked = std::string(REPL_TRIED_PREFIX) + new_dn;
    for (const auto& [from, to] : {std::pair{std::string(replica), std::string(new_dn)}, std::pair{marked, new_marked}}) {
      auto s = c.prepare("UPDATE OR IGNORE LDAP_REPL_SENT SET REPLICA = ? WHERE REPLICA = ?");
      bind_text(s.get(), 1, to.c_str());
      bind_text(s.get(), 2, from.c_str());
      step_done(c, s);
      auto rest = c.prepare("DELETE FROM LDAP_REPL_SENT WHERE REPLICA = ?");
      bind_text(rest.get(), 1, from.c_str());
      step_done(c, rest);
    }
  });
} catch (...) {
  return 80;
}

int rdbm_replica_sender_lock(Backend* be, const char* replica_dn) noexcept try {
  RdbmPrivate* p = rdbm_private(be);
  if (p == nullptr || p->connection == nullptr || replica_dn == nullptr) return -2;
  std::string path;
  {
    AccessLock lock(*p);
    path = p->connection->path() + ".senders";
  }
  lda::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return -2;
  // Replicas whose DNs share a byte are served one after the other: they are never sent
  // their changes by two processes at once either way.
  std::uint32_t hash = 2166136261u;
  for (const char* c = replica_dn; *c != '\0'; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(hash & 0xffffu);
  range.l_len = 1;
  if (::fcntl(file.get(), F_OFD_SETLK, &range) != 0) return errno == EAGAIN || errno == EACCES ? -1 : -2;
  return file.release();
} catch (...) {
  return -2;
}

extern "C" int RdbmRegisterService(Slapi_PBlock* pb) try {
  RdbmPrivate* p = started(pb);
  const char* service = get<char*>(pb, SLAPI_REPL_SERVER_NAME);
  if (p == nullptr || service == nullptr) return 1;
  const int on = get<int>(pb, SLAPI_REPL_SERVICE_ON) != 0 ? 1 : 0;
  AccessLock lock(*p);
  StoreConnection& c = *p->connection;
  return in_transaction(c, [&] {
    auto s = c.prepare("INSERT OR REPLACE INTO LDAP_REPL_SERVICE (SERVICE, ONOFF) VALUES (?, ?)");
    bind_text(s.get(), 1, service);
    sqlite3_bind_int(s.get(), 2, on);
    step_done(c, s);
  });
} catch (...) {
  return 80;
}

namespace {

struct StoredReplica {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> values;
};

// The entries kept below cn=localhost whose object classes include replicaObject.
std::vector<StoredReplica> stored_replicas(StoreConnection& c) {
  std::vector<StoredReplica> out;
  if (!c.object_exists("table", "LDAP_SUFFIX_ENTRY")) return out;
  auto s = c.prepare(
      "SELECT E.NDN, E.DN FROM LDAP_SUFFIX_ENTRY E WHERE EXISTS (SELECT 1 FROM LDAP_SUFFIX_VALUE V "
      "WHERE V.NDN = E.NDN AND V.TYPE = 'objectclass' COLLATE NOCASE AND "
      "V.VALUE = 'replicaObject' COLLATE NOCASE) ORDER BY E.ROWID");
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    StoredReplica r;
    r.dn = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
    auto v = c.prepare("SELECT TYPE, VALUE FROM LDAP_SUFFIX_VALUE WHERE NDN = ? ORDER BY ROWID");
    sqlite3_bind_text(v.get(), 1, reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                      -1, SQLITE_TRANSIENT);
    while (sqlite3_step(v.get()) == SQLITE_ROW)
      r.values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(v.get(), 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(v.get(), 1)));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

extern "C" int RdbmInitializeReplicasList(Slapi_PBlock* pb) try {
  RdbmPrivate* p = started(pb);
  auto add = reinterpret_cast<ReplAddReplicaFn>(get<void*>(pb, SLAPI_REPL_ADD_REPLICA_FN));
  if (p == nullptr || add == nullptr) return 1;
  std::vector<StoredReplica> replicas;
  {
    AccessLock lock(*p);
    replicas = stored_replicas(*p->connection);
  }
  auto* be = get<Backend*>(pb, SLAPI_BACKEND_REC);
  for (StoredReplica& r : replicas) {
    // One string-valued modification per value: AddReplica takes the first of each.
    std::vector<LDAPMod> mods(r.values.size());
    std::vector<std::array<char*, 2>> values(r.values.size());
    std::vector<LDAPMod*> list;
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      values[i] = {r.values[i].second.data(), nullptr};
      mods[i].mod_op = LDAP_MOD_ADD;
      mods[i].mod_type = r.values[i].first.data();
      mods[i].mod_values = values[i].data();
      list.push_back(&mods[i]);
    }
    list.push_back(nullptr);
    if (const int rc = add(be, r.dn.c_str(), reinterpret_cast<ldapmod**>(list.data()), nullptr); rc != 0)
      return rc;
  }
  return 0;
} catch (...) {
  return 80;
}
