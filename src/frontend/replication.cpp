#include "replication.h"

#include <errno.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dirclient_codes.h"
#include "dirclient_plugin.h"
#include "init.h"
#include "ldtr.h"
#include "msgcore.h"
#include "operation.h"
#include "rdbm_backend.h"
#include "replication_text.h"
#include "server_state.h"
#include "slapi_repl.h"
#include "srvplugapi.h"
#include "stashutil.h"
#include "utilcore_server.h"

struct Replica {
  std::string dn;            // normalised
  ReplicaSettings settings;  // under the queue mutex
  // The thread's own copies, taken under the queue mutex before each send, so that an
  // update or rename of the replica never races with a bind or send in progress.
  ReplicaSettings in_use;
  std::string dn_in_use;
  LDAP* ld = nullptr;
  // The socket of ld once connected, else -1 (under socket_mutex): the shutdown shuts its
  // reading down, so that a bind or send waiting on a replica that does not answer ends at
  // once (the unbind still writes: no broken pipe).
  int socket = -1;
  std::mutex socket_mutex;
  // The Kerberos ticket of the last GSSAPI bind (context and memory cache), kept until
  // the next bind or the end of the record.
  void* krb_context = nullptr;
  void* krb_cache = nullptr;
  // Why the last bind or send failed, as message 70 says it ("refused the credentials of
  // ..."); the thread's own. last_error is its copy for the counts, under the queue mutex,
  // cleared by the next change sent.
  std::string why;
  std::string last_error;
  int removing = 0;
  // The descriptor holding the replica's sender lock (rdbm_replica_sender_lock), -1 when
  // none is held; the thread's own.
  int sender_lock = -1;
  bool sent_any = false;
  unsigned long sent = 0;
  unsigned long retried = 0;
  Replica* next = nullptr;
};

namespace {

struct ReplEntry {
  unsigned long id = 0;
  std::time_t time = 0;
  std::string dn;
  int op = 0;
  LDAPMod** mods = nullptr;
  int delete_old_rdn = 0;
  std::string new_rdn;
  bool has_new_superior = false;  // a rename that moves the entry under new_superior
  std::string new_superior;
  std::string unreadable;  // why a stored change's text could not be read; "" when it could
  std::vector<std::string> sent;
  std::set<std::string> owed;          // normalised DNs of the replicas still to send it
  // Replicas that may have been sent it (a sending began, in this run or an earlier one)
  // without an answer seen: a repeated add's 68, a modify's 16 or 20 then mean that it is in
  // effect. Before that such an answer is a refusal.
  std::set<std::string> tried;
  // Replicas that refused it in this run, with the end of message 70 saying why: it stays
  // owed, and their later changes of the same entries (or entries below) wait behind it,
  // until it is dropped or a later run sends it again.
  std::map<std::string, std::string> refused;
  std::vector<std::string> concerned;  // normalised DNs of the entries it concerns
  ReplEntry* next = nullptr;
  ~ReplEntry() { repl_mods_free(mods); }
};

constexpr const char* kManageDsaIt = "2.16.840.1.113730.3.4.2";

std::atomic<int> g_timeout_seconds{30};
std::atomic<ReplPauseObserver> g_pause_observer{nullptr};
pthread_mutex_t g_thread_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_thread_cond = PTHREAD_COND_INITIALIZER;
int g_thread_count = 0;
// Replica threads that have ended their work, to be joined (under the thread mutex).
std::vector<pthread_t> g_ended_threads;
std::vector<ReplicaCounts> g_finished_counts;

std::string normalise(const char* dn) {
  std::string copy = dn != nullptr ? dn : "";
  dn_normalize_case(copy.data());
  return copy.c_str();
}

// The DN an entry has after a rename to new_rdn: the new RDN under the new superior when
// one is given (an empty one is the root), else under the old parent.
std::string renamed_dn(const std::string& dn, const std::string& new_rdn,
                       const char* new_superior) {
  if (new_superior != nullptr) return *new_superior != '\0' ? new_rdn + "," + new_superior : new_rdn;
  for (std::size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\')
      ++i;
    else if (dn[i] == ',')
      return new_rdn + dn.substr(i);
  }
  return new_rdn;
}

std::string renamed_dn(const ReplEntry& e) {
  return renamed_dn(e.dn, e.new_rdn, e.has_new_superior ? e.new_superior.c_str() : nullptr);
}

// Notes the normalised DNs a queued change concerns: its entry's, and a rename's new one.
void note_concerned(ReplEntry& e) {
  e.concerned = {normalise(e.dn.c_str())};
  if (e.op == kReplModRdn) e.concerned.push_back(normalise(renamed_dn(e).c_str()));
}

bool is_replica_entry(LDAPMod** entry) {
  for (LDAPMod** m = entry; m != nullptr && *m != nullptr; ++m) {
    if (strcasecmp((*m)->mod_type, "objectclass") != 0) continue;
    if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) {
      for (berval** v = (*m)->mod_bvalues; v != nullptr && *v != nullptr; ++v)
        if ((*v)->bv_len == 13 && strncasecmp((*v)->bv_val, "replicaObject", 13) == 0) return true;
    } else {
      for (char** v = (*m)->mod_values; v != nullptr && *v != nullptr; ++v)
        if (strcasecmp(*v, "replicaObject") == 0) return true;
    }
  }
  return false;
}

std::vector<std::string> texts_of(const LDAPMod* m) {
  std::vector<std::string> out;
  if ((m->mod_op & LDAP_MOD_BVALUES) != 0) {
    for (berval** v = m->mod_bvalues; v != nullptr && *v != nullptr; ++v)
      out.emplace_back((*v)->bv_val, (*v)->bv_len);
  } else {
    for (char** v = m->mod_values; v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
  }
  return out;
}

void apply_mods(ReplicaSettings& settings, LDAPMod** mods, bool as_add) {
  for (LDAPMod** m = mods; m != nullptr && *m != nullptr; ++m) {
    std::vector<std::string> texts = texts_of(*m);
    std::vector<const char*> values;
    for (const std::string& t : texts) values.push_back(t.c_str());
    values.push_back(nullptr);
    apply_replica_setting(settings, as_add ? LDAP_MOD_ADD : ((*m)->mod_op & ~LDAP_MOD_BVALUES),
                          (*m)->mod_type, values.data());
  }
}

Slapi_PBlock* repl_block(Backend* be) {
  Slapi_PBlock* pb = slapi_pblock_new();
  slapi_pblock_set(pb, SLAPI_BACKEND_REC, be);
  slapi_pblock_set(pb, SLAPI_REPL_SERVER_NAME, const_cast<char*>("slapd"));
  return pb;
}

int call_slot(Backend_Op op, Slapi_PBlock* pb) {
  const int rc = op(pb);
  slapi_pblock_destroy(pb);
  return rc;
}

int register_service(Backend* be, int on, void* connection_value) {
  if (be->be_register_service == nullptr) return 0;
  Slapi_PBlock* pb = repl_block(be);
  slapi_pblock_set(pb, SLAPI_REPL_SERVICE_ON, &on);
  slapi_pblock_set(pb, SLAPI_CONNECTION_REC, connection_value);
  return call_slot(be->be_register_service, pb);
}

Replica*& replicas_of(ReplInfo* ri) { return reinterpret_cast<Replica*&>(ri->ri_replicas); }

// Unlinks e from the queue (wherever it stands) and frees it. Under the queue mutex.
void remove_entry(ReplInfo* ri, ReplEntry* e) {
  ReplEntry* previous = nullptr;
  for (auto* p = static_cast<ReplEntry*>(ri->ri_queue_head); p != nullptr;
       previous = p, p = p->next) {
    if (p != e) continue;
    if (previous == nullptr)
      ri->ri_queue_head = p->next;
    else
      previous->next = p->next;
    if (ri->ri_queue_tail == p) ri->ri_queue_tail = previous;
    delete p;
    return;
  }
}

void append_entry(ReplInfo* ri, ReplEntry* e) {
  if (ri->ri_queue_tail == nullptr)
    ri->ri_queue_head = e;
  else
    static_cast<ReplEntry*>(ri->ri_queue_tail)->next = e;
  ri->ri_queue_tail = e;
}

// Under the queue mutex: the DNs of the replicas present now.
std::set<std::string> present_replicas(ReplInfo* ri) {
  std::set<std::string> out;
  for (Replica* r = replicas_of(ri); r != nullptr; r = r->next)
    if (r->removing == 0) out.insert(r->dn);
  return out;
}

// ---- the change hooks ----------------------------------------------------------------

bool is_audit(const char* dn) {
  return dn != nullptr && normalise(dn) == normalise("cn=audit,cn=localhost");
}

bool is_known_replica(Backend* be, const char* dn) {
  ReplInfo* ri = be->be_repl;
  const std::string ndn = normalise(dn);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  bool found = false;
  for (Replica* r = replicas_of(ri); r != nullptr && !found; r = r->next) found = r->dn == ndn;
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  return found;
}

// Steps 3 to 5 of every hook: 0 when nothing is to be queued or the change was queued.
int queue_change(Backend* be, Slapi_Connection* connection, Operation* operation, const char* dn,
                 int tag, char* text, std::size_t length, ReplEntry* entry) {
  std::unique_ptr<ReplEntry> owned(entry);
  std::unique_ptr<char, decltype(&std::free)> text_owner(text, &std::free);
  ReplInfo* ri = be->be_repl;
  if (text == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Out of memory: file %s line %d\n", __FILE__, __LINE__);
    return 90;
  }
  Slapi_PBlock* pb = repl_block(be);
  unsigned long id = 0;
  int length_int = static_cast<int>(length);
  slapi_pblock_set(pb, SLAPI_CONNECTION_REC, connection);
  slapi_pblock_set(pb, SLAPI_OPERATION, operation);
  slapi_pblock_set(pb, SLAPI_REPL_DN, const_cast<char*>(dn));
  slapi_pblock_set(pb, SLAPI_REPL_TAG, &tag);
  slapi_pblock_set(pb, SLAPI_REPL_TEXT, text);
  slapi_pblock_set(pb, SLAPI_REPL_TEXT_LENGTH, &length_int);
  slapi_pblock_set(pb, SLAPI_REPL_CHANGE_ID, &id);
  // The insert mutex is held until the change is queued: a replica thread that reads the
  // stored queue again (resync_replica) finds each change either stored and queued or
  // neither.
  pthread_mutex_lock(&ri->ri_insert_mutex);
  set_current_backend(be);
  const int rc = call_slot(be->be_insert_repl_entries, pb);
  if (rc != 0) {
    pthread_mutex_unlock(&ri->ri_insert_mutex);
    return rc;
  }
  entry->id = id;
  entry->time = std::time(nullptr);
  entry->dn = dn;
  entry->op = tag;
  note_concerned(*entry);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  entry->owed = present_replicas(ri);
  if (id > ri->ri_highest_change_id) ri->ri_highest_change_id = id;
  append_entry(ri, owned.release());
  pthread_cond_broadcast(&ri->ri_queue_cond);
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  pthread_mutex_unlock(&ri->ri_insert_mutex);
  return 0;
}

// Step 3: whether the change is to be replicated at all (rc set when it is refused).
bool wants_change(Backend* be, Operation* operation, int* rc) {
  *rc = 0;
  ReplInfo* ri = be->be_repl;
  pthread_mutex_lock(&ri->ri_queue_mutex);
  const bool any = ri->ri_replica_count > 0;
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  if (!any) return false;
  if (operation != nullptr && operation->o_bound_dn != nullptr && be->be_peer_dn != nullptr &&
      normalise(operation->o_bound_dn) == normalise(be->be_peer_dn))
    return false;
  if (be->be_insert_repl_entries == nullptr) {
    *rc = 53;
    return false;
  }
  return true;
}

bool usable(Backend* be, const char* dn) {
  return be != nullptr && be->be_repl != nullptr && dn != nullptr && !is_audit(dn);
}

}  // namespace

void apply_replica_setting(ReplicaSettings& s, int op, const char* attribute,
                           const char* const* values) {
  const ReplicaSettings defaults;
  const bool clear = (op & ~LDAP_MOD_BVALUES) == LDAP_MOD_DELETE;
  const auto set = [&](auto&& field_setter, auto&& reset) {
    if (clear) {
      reset();
      return;
    }
    for (const char* const* v = values; v != nullptr && *v != nullptr; ++v) field_setter(*v);
  };
  if (strcasecmp(attribute, "replicaHost") == 0)
    set([&](const char* v) { s.host = v; }, [&] { s.host = defaults.host; });
  else if (strcasecmp(attribute, "replicaPort") == 0)
    set([&](const char* v) { s.port = std::atoi(v); }, [&] { s.port = defaults.port; });
  else if (strcasecmp(attribute, "replicaBindMethod") == 0)
    set(
        [&](const char* v) {
          s.bind_method = strcasecmp(v, "simple") == 0 ? 1 : strcasecmp(v, "gssapi") == 0 ? 2 : 86;
        },
        [&] { s.bind_method = defaults.bind_method; });
  else if (strcasecmp(attribute, "replicaUseSSL") == 0)
    set([&](const char* v) { s.use_ssl = strcasecmp(v, "true") == 0 ? 1 : 0; },
        [&] { s.use_ssl = defaults.use_ssl; });
  else if (strcasecmp(attribute, "replicaUpdateTimeInterval") == 0)
    set([&](const char* v) { s.interval = std::atoi(v); }, [&] { s.interval = defaults.interval; });
  else if (strcasecmp(attribute, "replicaCredentials") == 0)
    set(
        [&](const char* v) {
          char* clear_text = nullptr;
          if (_slapd_utils_decode_buffer(v, &clear_text) == STASH_OK && clear_text != nullptr) {
            s.credentials = clear_text;
            _slapd_utils_free_buffer(clear_text);
          } else {
            s.credentials = v;
          }
        },
        [&] { s.credentials.clear(); });
  else if (strcasecmp(attribute, "replicaBindDn") == 0)
    set([&](const char* v) { s.bind_dn = v; }, [&] { s.bind_dn.clear(); });
}

extern "C" int AddAddChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                                 const char* dn, void* entry) try {
  if (!usable(be, dn)) return 0;
  auto** attributes = static_cast<LDAPMod**>(entry);
  if (is_replica_entry(attributes)) return AddReplica(be, dn, attributes, connection);
  int rc = 0;
  if (!wants_change(be, operation, &rc)) return rc;
  std::size_t length = 0;
  auto* queued = new ReplEntry();
  queued->mods = repl_mods_copy(attributes);
  return queue_change(be, connection, operation, dn, kReplAdd,
                      repl_add_text(dn, attributes, &length), length, queued);
} catch (...) {
  return 90;
}

extern "C" int AddDeleteChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                                    const char* dn, void*) try {
  if (!usable(be, dn)) return 0;
  if (is_known_replica(be, dn))
    return be->be_repl->ri_repl_threads == 1 ? DeleteReplica(be, dn, connection) : 0;
  int rc = 0;
  if (!wants_change(be, operation, &rc)) return rc;
  char* text = repl_delete_text(dn);
  return queue_change(be, connection, operation, dn, kReplDelete, text,
                      text != nullptr ? std::strlen(text) : 0, new ReplEntry());
} catch (...) {
  return 90;
}

extern "C" int AddModifyChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                                    const char* dn, LDAPMod** modifications, void*) try {
  if (!usable(be, dn)) return 0;
  if (is_known_replica(be, dn))
    return be->be_repl->ri_repl_threads == 1 ? UpdateReplica(be, dn, modifications) : 0;
  int rc = 0;
  if (!wants_change(be, operation, &rc)) return rc;
  std::size_t length = 0;
  auto* queued = new ReplEntry();
  queued->mods = repl_mods_copy(modifications);
  return queue_change(be, connection, operation, dn, kReplModify,
                      repl_modify_text(modifications, &length), length, queued);
} catch (...) {
  return 90;
}

extern "C" int AddModRdnChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                                    const char* dn, const char* new_rdn, int delete_old_rdn,
                                    void*) try {
  if (!usable(be, dn) || new_rdn == nullptr) return 0;
  // A move names its new superior in the operation's own block.
  char* new_superior = nullptr;
  if (operation != nullptr && operation->o_pblock != nullptr)
    slapi_pblock_get(operation->o_pblock, SLAPI_MODRDN_NEWSUPERIOR, &new_superior);
  if (is_known_replica(be, dn)) {
    if (be->be_repl->ri_repl_threads != 1) return 0;
    return RenameReplica(be, dn, renamed_dn(dn, new_rdn, new_superior).c_str());
  }
  int rc = 0;
  if (!wants_change(be, operation, &rc)) return rc;
  auto* queued = new ReplEntry();
  queued->new_rdn = new_rdn;
  queued->delete_old_rdn = delete_old_rdn != 0 ? 1 : 0;
  queued->has_new_superior = new_superior != nullptr;
  if (new_superior != nullptr) queued->new_superior = new_superior;
  char* text = repl_modrdn_text(new_rdn, delete_old_rdn, new_superior);
  return queue_change(be, connection, operation, dn, kReplModRdn, text,
                      text != nullptr ? std::strlen(text) : 0, queued);
} catch (...) {
  return 90;
}

namespace {

// The replica-done call with a mark (slapi_repl.h): 0 the change has gone (or is owed no
// more), 1 it may have gone, -1 it did not.
int replica_done(Backend* be, const char* replica_dn, unsigned long change_id, int mark) {
  if (be == nullptr || be->be_repl == nullptr) return 0;
  if (be->be_replica_done == nullptr) return 53;
  Slapi_PBlock* pb = repl_block(be);
  if (replica_dn == nullptr) slapi_pblock_set(pb, SLAPI_REPL_SERVER_NAME, nullptr);
  slapi_pblock_set(pb, SLAPI_REPL_REPLICA_DN, const_cast<char*>(replica_dn));
  slapi_pblock_set(pb, SLAPI_REPL_CHANGE_ID, &change_id);
  slapi_pblock_set(pb, SLAPI_REPL_MARK, &mark);
  return call_slot(be->be_replica_done, pb);
}

}  // namespace

extern "C" int ReplicaDone(Backend* be, const char* replica_dn, unsigned long change_id) {
  return replica_done(be, replica_dn, change_id, 0);
}

// ---- replicas and their threads ------------------------------------------------------

namespace {

struct Locks {
  ReplInfo* ri;
  void read_both() {
    pthread_rwlock_rdlock(ri->ri_repl_rw_lock);
    pthread_mutex_lock(&ri->ri_queue_mutex);
  }
  void release_both() {
    pthread_mutex_unlock(&ri->ri_queue_mutex);
    pthread_rwlock_unlock(ri->ri_repl_rw_lock);
  }
};

bool ending(const Replica* r) { return g_slapd_shutdown != 0 || r->removing != 0; }

// The wall-clock time timeout from now, for the condition waits.
timespec realtime_after(std::chrono::milliseconds timeout) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto ms = timeout.count();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

// Waits up to seconds on the queue condition, woken early by shutdown or the replica's
// removal. Called with both locks released; returns with both released.
void pause_for(ReplInfo* ri, Replica* r, int seconds) {
  if (ReplPauseObserver observer = g_pause_observer.load()) {
    observer(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  const timespec deadline = realtime_after(std::chrono::seconds(seconds));
  pthread_mutex_lock(&ri->ri_queue_mutex);
  while (!ending(r))
    if (pthread_cond_timedwait(&ri->ri_queue_cond, &ri->ri_queue_mutex, &deadline) == ETIMEDOUT)
      break;
  pthread_mutex_unlock(&ri->ri_queue_mutex);
}

LDAPControl g_manage_dsa_it{const_cast<char*>(kManageDsaIt), {0, nullptr}, 1};
LDAPControl* g_controls[] = {&g_manage_dsa_it, nullptr};

// "(result 49: Invalid credentials)", with the server's own words when it gave some.
std::string result_text(LDAP* ld, int openldap_rc) {
  std::string text = "(result " + std::to_string(dirclient_result_code(openldap_rc)) + ": " +
                     ldap_err2string(openldap_rc);
  char* diagnostic = nullptr;
  if (ld != nullptr &&
      ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
      diagnostic != nullptr) {
    if (*diagnostic != '\0') text += std::string(", ") + diagnostic;
    ldap_memfree(diagnostic);
  }
  return text + ")";
}

// Why a bind was not accepted, as the end of message 70.
std::string send_refusal(LDAP* ld, int openldap_rc, const std::string& what);

std::string bind_refusal(LDAP* ld, int openldap_rc, const ReplicaSettings& s) {
  if (openldap_rc == LDAP_INVALID_CREDENTIALS)
    return "refused the credentials of " + s.bind_dn + " " + result_text(ld, openldap_rc);
  return send_refusal(ld, openldap_rc, "bind as " + s.bind_dn);
}

int do_unbind(Replica* r) {
  if (r->ld == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(r->socket_mutex);
    r->socket = -1;
  }
  const int rc = ldap_unbind_ext_s(r->ld, nullptr, nullptr);
  if (rc != LDAP_SUCCESS)
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: do_unbind: ldap_unbind failed for %s:%d: %s\n",
               r->in_use.host.c_str(), r->in_use.port, ldap_err2string(rc));
  r->ld = nullptr;
  return 0;
}

// Ticket work changes the process's default credential cache: one replica at a time.
std::mutex g_kerberos_mutex;

void drop_ticket(Replica* r) {
  ldap_krb_destroy_tkt(r->krb_context, r->krb_cache);
  r->krb_context = r->krb_cache = nullptr;
}

// A GSSAPI bind on the open connection: a fresh ticket for the bind DN with the
// credentials, then the SASL exchange with the replica host's "ldap" service.
int kerberos_bind(Replica* r, int* result) {
  const ReplicaSettings& s = r->in_use;
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Kerberos bind for %s:%d\n", s.host.c_str(), s.port);
  std::lock_guard<std::mutex> lock(g_kerberos_mutex);
  drop_ticket(r);
  int rc = ldap_krb_init_tkt(r->ld, s.bind_dn.c_str(), s.credentials.c_str(), &r->krb_context,
                             &r->krb_cache);
  if (rc != LDAP_SUCCESS) {
    *result = rc;
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: ldap_krb_init for %s:%d failed: %d\n",
               s.host.c_str(), s.port, rc);
    r->why = "cannot be bound with GSSAPI: no Kerberos ticket could be had for " + s.bind_dn +
             " (code " + std::to_string(rc) + "; the Kerberos trace says why)";
    do_unbind(r);
    return 5;
  }
  rc = ldap_krb_sasl_bind_s(r->ld, s.host.c_str());
  if (rc != LDAP_SUCCESS) {
    *result = rc;
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION,
               "Error: ldap_sasl_bind_s using GSSAPI for %s:%d failed: %s\n", s.host.c_str(),
               s.port, ldap_err2string(dirclient_openldap_code(rc)));
    r->why = "refused the GSSAPI bind as " + s.bind_dn + " " +
             result_text(r->ld, dirclient_openldap_code(rc));
    drop_ticket(r);
    do_unbind(r);
    return 5;
  }
  return 0;
}

// The code of the last failed SSL start, process-wide; 0 after a success. A failure is
// reported (message 61) only when its code differs from the last one, and the first
// success after failures is reported too (message 68).
std::mutex g_ssl_code_mutex;
int g_last_ssl_code = 0;

void ssl_result(int rc, const ReplicaSettings& s, int error) {
  std::lock_guard<std::mutex> lock(g_ssl_code_mutex);
  if (rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: ldap_ssl_start failed! rc = %d\n", rc);
    if (rc != g_last_ssl_code) {
      PrintMessage(0, MSG_KIND_ERROR, 61, rc, s.host.c_str(), s.port, error);
      g_last_ssl_code = rc;
    }
  } else if (g_last_ssl_code != 0) {
    PrintMessage(0, MSG_KIND_NOTICE, 68, s.host.c_str(), s.port);
    g_last_ssl_code = 0;
  }
}

// The key database whose certificates a replica's SSL connection trusts: the replication
// key database, else the server's own; with its password.
void key_database(std::string* file, std::string* password) {
  const ServerState& state = server_state();
  const bool own = !state.repl_key_ring_file.empty();
  *file = own ? state.repl_key_ring_file : state.ssl_key_ring_file;
  *password =
      own && !state.repl_key_ring_pw.empty() ? state.repl_key_ring_pw : state.ssl_key_ring_pw;
}

// Starts SSL on the open connection, trusting the key database. 0, or the failing code.
int ssl_start(LDAP* ld) {
  std::string file;
  std::string password;
  key_database(&file, &password);
  const int rc = ldap_ssl_start(ld, file.c_str(), password.c_str(), nullptr);
  explicit_bzero(password.data(), password.size());
  return rc;
}

int do_bind(Replica* r, int* result) {
  *result = 0;
  const ReplicaSettings& s = r->in_use;
  do_unbind(r);
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Open connection to %s:%d\n", s.host.c_str(), s.port);
  // The connection opens in the clear; with SSL the handshake follows on it at once, so
  // a replica that cannot be reached is an open failure and one that is not trusted an SSL
  // failure.
  const std::string url = "ldap://" + s.host + ":" + std::to_string(s.port);
  int rc = ldap_initialize(&r->ld, url.c_str());
  if (rc == LDAP_SUCCESS) {
    const int version = LDAP_VERSION3;
    const int deref = LDAP_DEREF_NEVER;
    timeval timeout{g_timeout_seconds.load(), 0};
    ldap_set_option(r->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(r->ld, LDAP_OPT_DEREF, &deref);
    ldap_set_option(r->ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(r->ld, LDAP_OPT_TIMEOUT, &timeout);
    rc = ldap_connect(r->ld);
  }
  if (rc == LDAP_SUCCESS) {
    int socket = -1;
    ldap_get_option(r->ld, LDAP_OPT_DESC, &socket);
    std::lock_guard<std::mutex> lock(r->socket_mutex);
    r->socket = socket;
    // A shutdown begun while the connection opened: it ends here.
    if (g_slapd_shutdown != 0 && socket >= 0) ::shutdown(socket, SHUT_RD);
  }
  if (rc != LDAP_SUCCESS) {
    *result = dirclient_result_code(rc);
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: ldap_open(%s, %d) failed: %s\n", s.host.c_str(),
               s.port, ldap_err2string(rc));
    r->why = "cannot be reached " + result_text(nullptr, rc);
    do_unbind(r);
    return 2;
  }
  if (s.use_ssl != 0) {
    const int ssl_rc = ssl_start(r->ld);
    ssl_result(ssl_rc, s, ssl_rc != 0 ? errno : 0);
    if (ssl_rc != 0) {
      *result = ssl_rc;
      r->why = "cannot be reached over SSL (code " + std::to_string(ssl_rc) + ")";
      do_unbind(r);
      return 2;
    }
  }
  if (s.bind_method == 1) {
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "bind to %s:%d as %s (simple)\n", s.host.c_str(), s.port,
               s.bind_dn.c_str());
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "set protocol to V3\n");
    berval password{s.credentials.size(), const_cast<char*>(s.credentials.c_str())};
    rc = ldap_sasl_bind_s(r->ld, s.bind_dn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                          nullptr);
    if (rc != LDAP_SUCCESS) {
      *result = dirclient_result_code(rc);
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: ldap_simple_bind_s for %s:%d failed: %s\n",
                 s.host.c_str(), s.port, ldap_err2string(rc));
      r->why = bind_refusal(r->ld, rc, s);
      do_unbind(r);
      return 4;
    }
    return 0;
  }
  if (s.bind_method == 2) return kerberos_bind(r, result);
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: do_bind: unknown auth type \"%d\" for %s:%d\n",
             s.bind_method, s.host.c_str(), s.port);
  r->why = "cannot be bound: the bind method " + std::to_string(s.bind_method) + " is unknown";
  do_unbind(r);
  return 3;
}

// Whether the replica holds an entry at dn (referral objects included).
bool replica_holds(Replica* r, const std::string& dn) {
  char no_attributes[] = LDAP_NO_ATTRS;
  char* attributes[] = {no_attributes, nullptr};
  timeval timeout{g_timeout_seconds.load(), 0};
  LDAPMessage* found = nullptr;
  const int rc = ldap_search_ext_s(r->ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                   attributes, 1, g_controls, nullptr, &timeout, 1, &found);
  const bool holds = rc == LDAP_SUCCESS && ldap_count_entries(r->ld, found) > 0;
  ldap_msgfree(found);
  return holds;
}

const char* operation_word(int op) {
  switch (op) {
    case kReplAdd:
      return "add";
    case kReplDelete:
      return "delete";
    case kReplModRdn:
      return "rename";
    default:
      return "modify";
  }
}

// Why a change was not accepted, as the end of message 70; what is "rename of <dn>".
std::string send_refusal(LDAP* ld, int openldap_rc, const std::string& what) {
  if (openldap_rc == LDAP_TIMEOUT) {
    const int seconds = g_timeout_seconds.load();
    return "did not answer the " + what + " within " + std::to_string(seconds) +
           (seconds == 1 ? " second " : " seconds ") + result_text(nullptr, openldap_rc);
  }
  if (openldap_rc == LDAP_SERVER_DOWN)
    return "closed the connection during the " + what + " " + result_text(nullptr, openldap_rc);
  return "refused the " + what + " " + result_text(ld, openldap_rc);
}

// A change on its way to a replica.
struct Sending {
  int refused = 0;                 // not 0: nothing was sent (-1 or 1; r->why says why)
  int openldap_rc = LDAP_SUCCESS;  // the library's result of the sending
  int id = -1;                     // the request's message id
};

// Sends a change without waiting for the answer.
Sending start_ldap(Replica* r, const ReplEntry* e) {
  Sending s;
  const char* dn = e->dn.c_str();
  switch (e->op) {
    case kReplAdd:
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "replica %s:%d - add dn \"%s\"\n", r->in_use.host.c_str(),
                 r->in_use.port, dn);
      s.openldap_rc = ldap_add_ext(r->ld, dn, e->mods, g_controls, nullptr, &s.id);
      break;
    case kReplDelete:
      s.openldap_rc = ldap_delete_ext(r->ld, dn, g_controls, nullptr, &s.id);
      break;
    case kReplModRdn:
      s.openldap_rc = ldap_rename(r->ld, dn, e->new_rdn.c_str(),
                                  e->has_new_superior ? e->new_superior.c_str() : nullptr,
                                  e->delete_old_rdn, g_controls, nullptr, &s.id);
      break;
    case kReplModify:
      if (e->mods == nullptr || e->mods[0] == nullptr) {
        LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: op_ldap_modify: no arguments\n");
        PrintMessage(0, MSG_KIND_ERROR, 30, "No arguments given", r->dn_in_use.c_str(), dn, -1);
        r->why = std::string("was not sent the modify of ") + dn + ": it has no modifications";
        s.refused = -1;
        return s;
      }
      s.openldap_rc = ldap_modify_ext(r->ld, dn, e->mods, g_controls, nullptr, &s.id);
      break;
    default:
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: do_ldap: bad op \"%d\", dn = \"%s\"\n", e->op, dn);
      s.refused = 1;
  }
  return s;
}

// The answer to a request, as the library's synchronous calls give it (their timeout
// included).
int await_answer(LDAP* ld, int id) {
  LDAPMessage* answer = nullptr;
  if (ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &answer) == -1 || answer == nullptr) {
    int rc = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
  }
  int code = LDAP_OTHER;
  const int rc = ldap_parse_result(ld, answer, &code, nullptr, nullptr, nullptr, nullptr, 1);
  return rc == LDAP_SUCCESS ? code : rc;
}

// Whether the result finish_ldap gave means that the change is in effect on the replica:
// success, or, for a change that may have reached the replica before (resend), an answer a
// change sent again gets (a repeated add 68, a modify 20 or 16; finish_ldap itself takes a
// delete's 32, and a rename's 32 where the replica holds the new DN, as success). On a
// first sending those answers are refusals.
bool in_effect(int op, int rc, bool resend) {
  switch (op) {
    case kReplAdd:
      return rc == 0 || (resend && rc == 68);
    case kReplModify:
      return rc == 0 || (resend && (rc == 20 || rc == 16));
    default:
      return rc == 0;
  }
}

// Whether an answer that is no success says that the sending failed (the replica could not
// take any change now: busy, unavailable, a limit, the connection lost or timed out),
// rather than that the replica refused this change.
bool sending_failed(int rc) {
  return rc < 0 || rc == 1 || rc == 3 || rc == 11 || rc == 51 || rc == 52 || rc == 80 || rc >= 81;
}

// Waits for the answer to a change sent by start_ldap: 0, or the result code (r->why says
// why; in_effect tells a refusal from an answer to a change sent again).
int finish_ldap(Replica* r, const ReplEntry* e, const Sending& s) {
  if (s.refused != 0) return s.refused;
  int rc = s.openldap_rc == LDAP_SUCCESS ? await_answer(r->ld, s.id) : s.openldap_rc;
  const char* dn = e->dn.c_str();
  // Why, in the replica's own words, before a search of the replica replaces them.
  const std::string why =
      rc != LDAP_SUCCESS ? send_refusal(r->ld, rc, std::string(operation_word(e->op)) + " of " + dn) : std::string();
  int message = 30;
  switch (e->op) {
    case kReplAdd:
      message = 27;
      break;
    case kReplDelete:
      if (rc == LDAP_NO_SUCH_OBJECT) rc = 0;
      message = 28;
      break;
    case kReplModRdn:
      // A rename sent again after it reached the replica (its answer or our record of it was
      // lost) finds no entry at the old DN and one at the new: it is in effect already.
      if (rc == LDAP_NO_SUCH_OBJECT && replica_holds(r, renamed_dn(*e))) rc = 0;
      message = 29;
      break;
    default:
      break;
  }
  const int openldap_rc = rc;
  rc = dirclient_result_code(rc);
  if (rc != 0) {
    PrintMessage(0, MSG_KIND_ERROR, message, ldap_err2string(openldap_rc), r->dn_in_use.c_str(), dn,
                 rc);
    r->why = why;
    if (rc == DIRCLIENT_SERVER_DOWN) do_unbind(r);
  }
  return rc;
}

// Whether the normalised DN dn names an entry below top.
bool below(const std::string& dn, const std::string& top) {
  return dn.size() > top.size() && dn[dn.size() - top.size() - 1] == ',' &&
         dn.compare(dn.size() - top.size(), top.size(), top) == 0;
}

// Whether two changes concern one entry, or one of them an entry below the other's.
bool related(const ReplEntry& a, const ReplEntry& b) {
  for (const std::string& x : a.concerned)
    for (const std::string& y : b.concerned)
      if (x == y || below(x, y) || below(y, x)) return true;
  return false;
}

// Walks the queue for the replica of DN dn in order: which changes it may send now. A
// change it owes and refused waits, and so does every later change it owes of the same
// entry or an entry below or above it (or of one that waits so), so that a replica never
// gets a change of an entry before one queued earlier. Under the queue mutex.
class Sendable {
 public:
  explicit Sendable(const std::string& dn) : dn_(dn) {}
  // Whether e (the next change of the walk, in queue order) may be sent now.
  bool operator()(const ReplEntry* e) {
    if (e->owed.count(dn_) == 0) return false;
    bool waits = e->refused.count(dn_) != 0;
    for (std::size_t i = 0; i < waiting_.size() && !waits; ++i) waits = related(*waiting_[i], *e);
    if (waits) waiting_.push_back(e);
    return !waits;
  }
  // e, found sendable, has just been refused: what follows of its entries waits.
  void refused(const ReplEntry* e) { waiting_.push_back(e); }

 private:
  const std::string& dn_;
  std::vector<const ReplEntry*> waiting_;
};

// Under the queue mutex: whether r may send anything queued now.
bool owes_any(ReplInfo* ri, const Replica* r) {
  Sendable sendable(r->dn);
  for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr; e = e->next)
    if (sendable(e)) return true;
  return false;
}

void resync_replica(Backend* be, const std::string& replica_dn);

// One replica's thread, once bound to its record and back end.
class ReplicaRun {
 public:
  ReplicaRun(Backend* be, Replica* r) : be_(be), ri_(be->be_repl), r_(r), locks_{be->be_repl} {}

  void run() {
    if (!take_sender_lock()) return;
    locks_.read_both();
    while (g_slapd_shutdown == 0) {
      if (r_->settings.interval > 0 && r_->removing == 0) {
        locks_.release_both();
        pause_for(ri_, r_, r_->settings.interval);
        locks_.read_both();
      }
      if (!walk()) {
        fail();
        continue;
      }
      if (r_->removing != 0) {
        LDTR_DEBUG(
            LDTR_LEVEL_REPLICATION,
            "RiProcess thread ri->shutdown = 1, thread will exit for dn=%s, ri=%p, th_p=%p\n",
            r_->dn.c_str(), static_cast<void*>(r_), nullptr);
        break;
      }
      if (!owes_any(ri_, r_) && g_slapd_shutdown == 0) {
        pthread_rwlock_unlock(ri_->ri_repl_rw_lock);
        while (!ending(r_) && !owes_any(ri_, r_))
          pthread_cond_wait(&ri_->ri_queue_cond, &ri_->ri_queue_mutex);
        LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "RiProcess thread awakening for dn=%s, ri=%p, th_p=%p\n",
                   r_->dn.c_str(), static_cast<void*>(r_), nullptr);
        pthread_mutex_unlock(&ri_->ri_queue_mutex);
        locks_.read_both();
      }
    }
    do_unbind(r_);
    locks_.release_both();
  }

 private:
  // Becomes the one sender of the replica's changes on the store (another process on the
  // store may be it: this thread then waits for it, says so once, and takes over what the
  // store then says the replica still owes). False when the thread is to end first.
  bool take_sender_lock() {
    bool waited = false;
    for (;;) {
      const int lock = rdbm_replica_sender_lock(be_, r_->dn.c_str());
      if (lock != -1) {
        r_->sender_lock = lock;
        break;
      }
      if (!waited) {
        waited = true;
        r_->in_use = r_->settings;
        r_->why = "is being sent its changes by another process on this store; this one waits for it";
        pthread_mutex_lock(&ri_->ri_queue_mutex);
        r_->last_error = r_->why;
        pthread_mutex_unlock(&ri_->ri_queue_mutex);
        PrintMessage(0, MSG_KIND_NOTICE, 70, r_->settings.host.c_str(), r_->settings.port, r_->why.c_str());
      }
      pause_for(ri_, r_, 1);
      if (ending(r_)) return false;
    }
    // Sent since the load, or queued since, by another process: the store says.
    resync_replica(be_, r_->dn);
    if (waited) {
      pthread_mutex_lock(&ri_->ri_queue_mutex);
      r_->last_error.clear();
      pthread_mutex_unlock(&ri_->ri_queue_mutex);
    }
    return true;
  }

  // Sends what r may send (Sendable), in queue order; false on a failure. A change the
  // replica refuses stays owed and waits (Sendable); the walk goes on. Under both locks.
  //
  // The record that a change has gone is written while the replica works on the next
  // change, unless the two concern the same entry (or one an entry below the other's):
  // then it is written first. A process that dies in between leaves at most one change of
  // each entry sent and unrecorded, which the next run sends again and finds in effect.
  bool walk() {
    ReplEntry* answered = nullptr;  // gone to r, not yet recorded
    Sendable sendable(r_->dn);
    auto* e = static_cast<ReplEntry*>(ri_->ri_queue_head);
    for (;;) {
      while (e != nullptr && !sendable(e)) e = e->next;
      if (e == nullptr || g_slapd_shutdown != 0) break;
      if (!e->unreadable.empty()) {
        // Sent neither now nor past it: the change stays queued, and the failure names it.
        if (answered != nullptr) done(answered);
        r_->why = "was not sent change " + std::to_string(e->id) + " (the " +
                  operation_word(e->op) + " of " + e->dn +
                  "): its stored text cannot be read (" + e->unreadable + ")";
        return false;
      }
      r_->in_use = r_->settings;
      r_->dn_in_use = r_->dn;
      const bool resend = e->tried.count(r_->dn) != 0;
      e->tried.insert(r_->dn);
      pthread_mutex_unlock(&ri_->ri_queue_mutex);
      pthread_rwlock_unlock(ri_->ri_repl_rw_lock);
      pthread_rwlock_rdlock(ri_->ri_repl_rw_lock);
      if (r_->removing != 0) {
        // DeleteReplica has let go of what the replica owed, the answered change too.
        pthread_mutex_lock(&ri_->ri_queue_mutex);
        return true;
      }
      if (answered != nullptr && related(*answered, *e)) answered = record(answered);
      const Sending sending = start(e, resend);
      if (answered != nullptr) answered = record(answered);
      const int rc = finish_ldap(r_, e, sending);
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, " Host %s replication of entry %d : rc=%d\n",
                 r_->in_use.host.c_str(), static_cast<int>(e->id), rc);
      if (sending.refused == 0 && !in_effect(e->op, rc, resend) && !sending_failed(rc)) {
        refuse(e, rc);
        pthread_mutex_lock(&ri_->ri_queue_mutex);
        e->refused[r_->dn] = r_->why;
        e->tried.erase(r_->dn);
        sendable.refused(e);
        r_->last_error = r_->why;
        pthread_cond_broadcast(&ri_->ri_queue_cond);
        e = e->next;
        continue;
      }
      pthread_mutex_lock(&ri_->ri_queue_mutex);
      // Not sent at all (no bind): it has not reached the replica this time either.
      if (!bound_ && !resend) e->tried.erase(r_->dn);
      if (!in_effect(e->op, rc, resend)) return false;
      answered = e;
      e = e->next;
    }
    if (answered != nullptr) done(answered);
    return true;
  }

  // The replica answered the change with a refusal: message 70 names it, the mark that it
  // may have gone goes. Under the replica lock alone.
  void refuse(ReplEntry* e, int rc) {
    replica_done(be_, r_->dn.c_str(), e->id, -1);
    std::string what = r_->why;  // "refused the modify of <dn> (result ...)"
    if (what.rfind("refused ", 0) == 0) what.erase(0, 8);
    r_->why = "refused change " + std::to_string(e->id) + ", " + what +
              "; it stays queued for this replica, its later changes of other entries go on, and "
              "serverhost --drop " + std::to_string(e->id) + " drops it";
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, " Host %s refused entry %d : rc=%d\n", r_->in_use.host.c_str(),
               static_cast<int>(e->id), rc);
    PrintMessage(0, MSG_KIND_ERROR, 70, r_->in_use.host.c_str(), r_->in_use.port, r_->why.c_str());
  }

  // Writes the record of an answered change; null. Under the replica lock alone.
  ReplEntry* record(ReplEntry* e) {
    pthread_mutex_lock(&ri_->ri_queue_mutex);
    done(e);
    pthread_mutex_unlock(&ri_->ri_queue_mutex);
    return nullptr;
  }

  // Binds when not bound, then sends the change without waiting for its answer. The mark
  // that it may have gone (unless it may have before) is kept first, so that a later run
  // knows what a repeated add's 68 or a modify's 16 or 20 mean.
  Sending start(ReplEntry* e, bool resend) {
    r_->why.clear();
    const char* host = r_->in_use.host.c_str();
    if (!bound_) {
      int result = 0;
      if (do_bind(r_, &result) != 0) return Sending{-1, LDAP_SUCCESS, -1};
      bound_ = true;
      failing_ = false;
      PrintMessage(0, MSG_KIND_NOTICE, 69, host, r_->in_use.port);
    }
    if (!resend) replica_done(be_, r_->dn.c_str(), e->id, 1);
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, " Host %s replicating entry %d\n", host,
               static_cast<int>(e->id));
    return start_ldap(r_, e);
  }

  // The entry has gone to r: records it. Under the queue mutex.
  void done(ReplEntry* e) {
    ++r_->sent;
    r_->last_error.clear();
    e->owed.erase(r_->dn);
    if (e->owed.empty()) {
      ReplicaDone(be_, nullptr, e->id);
      remove_entry(ri_, e);
      pthread_cond_broadcast(&ri_->ri_queue_cond);
    } else if (r_->removing == 0) {
      ReplicaDone(be_, r_->dn.c_str(), e->id);
      e->sent.push_back(r_->dn);
      e->tried.erase(r_->dn);
      r_->sent_any = true;
    }
  }

  void fail() {
    bound_ = false;
    do_unbind(r_);
    // A shutdown cuts a bind or send short: no failure of the replica's.
    if (g_slapd_shutdown != 0) return;
    ++r_->retried;
    if (r_->why.empty()) r_->why = "failed";
    r_->last_error = r_->why;
    if (!failing_) {
      failing_ = true;
      report_failure();
      pause_ = 5;
      long_pauses_ = 0;
    }
    locks_.release_both();
    pause_for(ri_, r_, pause_);
    locks_.read_both();
    if (pause_ <= 29) {
      pause_ *= 2;
      long_pauses_ = 0;
    } else {
      pause_ = 60;
      if (++long_pauses_ >= 60) {
        long_pauses_ = 0;
        report_failure();
      }
    }
  }

  // Message 70: the replica that failed (as its last bind or send saw it) and why.
  void report_failure() {
    const std::string text = r_->why + "; the change is kept and retried";
    PrintMessage(0, MSG_KIND_ERROR, 70, r_->in_use.host.c_str(), r_->in_use.port, text.c_str());
  }

  Backend* be_;
  ReplInfo* ri_;
  Replica* r_;
  Locks locks_;
  bool bound_ = false;
  bool failing_ = false;
  int pause_ = 5;
  int long_pauses_ = 0;
};

void RiProcessCleanup(ServerThread* th) {
  auto* r = static_cast<Replica*>(th->replica);
  Backend* be = th->backend;
  ReplInfo* ri = be->be_repl;
  pthread_mutex_lock(&ri->ri_queue_mutex);
  Replica** link = &replicas_of(ri);
  while (*link != nullptr && *link != r) link = &(*link)->next;
  if (*link != nullptr)
    *link = r->next;
  else
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION,
               "RiProcessCleanup: RemoveRiFromReplList( [%p] %s ) -> NOT FOUND - abort!\n",
               static_cast<void*>(r), r->dn.c_str());
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  pthread_mutex_lock(&g_thread_mutex);
  g_finished_counts.push_back(
      {r->dn, r->settings.host, r->settings.port, r->sent, r->retried, 0, {}});
  pthread_mutex_unlock(&g_thread_mutex);
  {
    std::lock_guard<std::mutex> lock(g_kerberos_mutex);
    drop_ticket(r);
  }
  if (r->sender_lock >= 0) ::close(r->sender_lock);
  delete r;
  if (be->be_thread_term != nullptr) {
    Slapi_PBlock* pb = repl_block(be);
    const int rc = call_slot(be->be_thread_term, pb);
    if (rc != 0)
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION,
                 "RiProcessCleanup: Error on call to be->be_thread_terminate (rc=%d)\n", rc);
  }
  pthread_mutex_lock(&g_thread_mutex);
  std::free(th);
  g_ended_threads.push_back(pthread_self());
  if (--g_thread_count == 0) pthread_cond_broadcast(&g_thread_cond);
  pthread_mutex_unlock(&g_thread_mutex);
}

// Joins the replica threads that have ended their work (each is at most leaving).
void join_ended_threads() {
  pthread_mutex_lock(&g_thread_mutex);
  std::vector<pthread_t> ended;
  ended.swap(g_ended_threads);
  pthread_mutex_unlock(&g_thread_mutex);
  for (pthread_t id : ended) pthread_join(id, nullptr);
}

void* RiProcess(void* argument) {
  auto* th = static_cast<ServerThread*>(argument);
  auto* r = static_cast<Replica*>(th->replica);
  LDTR_DEBUG(0xc80f0000, "RiProcess thread starting for dn=%s, ri=%p, th_p=%p\n", r->dn.c_str(),
             static_cast<void*>(r), static_cast<void*>(th));
  th->running = 1;
  set_current_backend(th->backend);
  if (th->backend->be_thread_init != nullptr) {
    const int rc = call_slot(th->backend->be_thread_init, repl_block(th->backend));
    if (rc != 0)
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error on call to be->be_thread_initialize (rc=%d)\n", rc);
  }
  try {
    ReplicaRun(th->backend, r).run();
  } catch (...) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "RiProcess: exception for dn=%s, th_p=%p\n", r->dn.c_str(),
               static_cast<void*>(th));
  }
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "RiProcess thread exiting for dn=%s, ri=%p, th_p=%p\n",
             r->dn.c_str(), static_cast<void*>(r), static_cast<void*>(th));
  RiProcessCleanup(th);
  return nullptr;
}

int start_thread(Backend* be, Replica* r) {
  join_ended_threads();
  pthread_mutex_lock(&g_thread_mutex);
  ServerThread* th = NewThread(2);
  if (th == nullptr) {
    pthread_mutex_unlock(&g_thread_mutex);
    LDTR_DEBUG(LDTR_LEVEL_ERROR,
               "AddReplica failed to allocate a new thread structure for RI Thread, dn=<%s>\n",
               r->dn.c_str());
    return 90;
  }
  th->backend = be;
  th->replica = r;
  // Joinable: the shutdown joins every thread, so that nothing it uses goes before it ends.
  const int rc = pthread_create(&th->id, nullptr, RiProcess, th);
  if (rc != 0) {
    LDTR_DEBUG(
        LDTR_LEVEL_ERROR,
        "AddReplica failed to start a new RI Thread, dn=<%s>, ri=%p, th_p=%p, errno=%d (%s)\n",
        r->dn.c_str(), static_cast<void*>(r), static_cast<void*>(th), rc, std::strerror(rc));
    std::free(th);
    pthread_mutex_unlock(&g_thread_mutex);
    return 82;
  }
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION,
             "AddReplica successfully started a new RI Thread, dn=<%s>, ri=%p, th_p=%p\n",
             r->dn.c_str(), static_cast<void*>(r), static_cast<void*>(th));
  ++g_thread_count;
  pthread_mutex_unlock(&g_thread_mutex);
  return 0;
}

}  // namespace

extern "C" int AddReplica(Backend* be, const char* dn, LDAPMod** entry,
                          void* connection_value) try {
  if (be == nullptr || be->be_repl == nullptr || dn == nullptr) return 1;
  ReplInfo* ri = be->be_repl;
  auto* r = new Replica();
  r->dn = normalise(dn);
  apply_mods(r->settings, entry, true);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  if (ri->ri_replica_count == 0 && be->be_server_mode == 1)
    register_service(be, 1, connection_value);
  ++ri->ri_replica_count;
  r->next = replicas_of(ri);
  replicas_of(ri) = r;
  // A replica added now is sent only what is queued after it: the store notes that it owes
  // none of the changes queued before, so that a later start does not give it them either.
  if (ri->ri_repl_threads != 0)
    for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr; e = e->next)
      ReplicaDone(be, r->dn.c_str(), e->id);
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  if (ri->ri_repl_threads == 0) return 0;
  return start_thread(be, r);
} catch (...) {
  return 90;
}

extern "C" int DeleteReplica(Backend* be, const char* dn, void* connection_value) try {
  if (be == nullptr || be->be_repl == nullptr || dn == nullptr) return 1;
  ReplInfo* ri = be->be_repl;
  if (ri->ri_repl_threads != 1) return 0;
  const std::string ndn = normalise(dn);
  int rc = 0;
  pthread_rwlock_wrlock(ri->ri_repl_rw_lock);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  Replica* r = replicas_of(ri);
  while (r != nullptr && (r->dn != ndn || r->removing != 0)) r = r->next;
  if (r != nullptr) {
    r->removing = 1;
    --ri->ri_replica_count;
    // What nobody owes any more goes, also when the last replica goes: a replica added
    // later is sent only what is queued after it.
    for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr;) {
      ReplEntry* next = e->next;
      if (e->owed.erase(ndn) != 0 && e->owed.empty()) {
        ReplicaDone(be, nullptr, e->id);
        remove_entry(ri, e);
      }
      e = next;
    }
    if (ri->ri_replica_count > 0) {
      if (r->sent_any) {
        if (be->be_delete_progress == nullptr) {
          LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "DeleteReplica: No be_delete_progress function\n");
          rc = 1;
        } else {
          Slapi_PBlock* pb = repl_block(be);
          slapi_pblock_set(pb, SLAPI_REPL_REPLICA_DN, const_cast<char*>(ndn.c_str()));
          slapi_pblock_set(pb, SLAPI_CONNECTION_REC, connection_value);
          rc = call_slot(be->be_delete_progress, pb);
        }
      }
    } else {
      rc = register_service(be, 0, connection_value);
    }
  }
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  pthread_rwlock_unlock(ri->ri_repl_rw_lock);
  pthread_cond_broadcast(&ri->ri_queue_cond);
  return rc;
} catch (...) {
  return 90;
}

extern "C" int RenameReplica(Backend* be, const char* dn, const char* new_dn) try {
  if (be == nullptr || be->be_repl == nullptr || be->be_repl->ri_repl_threads == 0) return 0;
  ReplInfo* ri = be->be_repl;
  const std::string ndn = normalise(dn);
  const std::string nnew = normalise(new_dn);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  int rc = 0;
  for (Replica* r = replicas_of(ri); r != nullptr; r = r->next)
    if (r->dn == ndn) {
      for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr; e = e->next) {
        if (e->owed.erase(ndn) != 0) e->owed.insert(nnew);
        if (e->tried.erase(ndn) != 0) e->tried.insert(nnew);
        if (auto refused = e->refused.find(ndn); refused != e->refused.end()) {
          e->refused[nnew] = refused->second;
          e->refused.erase(ndn);
        }
        std::replace(e->sent.begin(), e->sent.end(), ndn, nnew);
      }
      r->dn = nnew;
      // The store's record of what the replica was sent goes with it, so that a later
      // start does not owe the new name every change still queued.
      if (be->be_delete_progress != nullptr && rc == 0) {
        Slapi_PBlock* pb = repl_block(be);
        slapi_pblock_set(pb, SLAPI_REPL_REPLICA_DN, const_cast<char*>(ndn.c_str()));
        slapi_pblock_set(pb, SLAPI_REPL_NEW_REPLICA_DN, const_cast<char*>(nnew.c_str()));
        rc = call_slot(be->be_delete_progress, pb);
      }
    }
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  return rc;
} catch (...) {
  return 90;
}

extern "C" int UpdateReplica(Backend* be, const char* dn, LDAPMod** modifications) try {
  if (be == nullptr || be->be_repl == nullptr || be->be_repl->ri_repl_threads == 0) return 0;
  ReplInfo* ri = be->be_repl;
  const std::string ndn = normalise(dn);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  Replica* r = replicas_of(ri);
  while (r != nullptr && r->dn != ndn) r = r->next;
  if (r != nullptr) apply_mods(r->settings, modifications, false);
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  return 0;
} catch (...) {
  return 90;
}

int repl_queue_length(Backend* be) {
  ReplInfo* ri = be->be_repl;
  pthread_mutex_lock(&ri->ri_queue_mutex);
  int n = 0;
  for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr; e = e->next) ++n;
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  return n;
}

void repl_discard_queue(Backend* be) {
  ReplInfo* ri = be->be_repl;
  pthread_mutex_lock(&ri->ri_queue_mutex);
  for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr;) {
    ReplEntry* next = e->next;
    delete e;
    e = next;
  }
  ri->ri_queue_head = ri->ri_queue_tail = nullptr;
  pthread_mutex_unlock(&ri->ri_queue_mutex);
}

namespace {

// Under the queue mutex: whether a replica of the back end may still send a queued change
// (what is left is refused, or waits behind a refusal: Sendable).
bool queue_moving(ReplInfo* ri) {
  if (ri->ri_queue_head == nullptr) return false;
  for (Replica* r = replicas_of(ri); r != nullptr; r = r->next)
    if (r->removing == 0 && owes_any(ri, r)) return true;
  return false;
}

}  // namespace

bool repl_wait_empty(std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The first back end with a queue is waited for until a change leaves it (a replica
    // thread signals each), or 10 ms at the most; then every queue is looked at again.
    bool empty = true;
    for (Backend* be = g_backends; be != nullptr && empty; be = be->be_next) {
      ReplInfo* ri = be->be_repl;
      if (ri == nullptr) continue;
      pthread_mutex_lock(&ri->ri_queue_mutex);
      if (queue_moving(ri)) {
        empty = false;
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left > milliseconds(0)) {
          const timespec deadline = realtime_after(std::min(left, milliseconds(10)));
          pthread_cond_timedwait(&ri->ri_queue_cond, &ri->ri_queue_mutex, &deadline);
        }
      }
      pthread_mutex_unlock(&ri->ri_queue_mutex);
    }
    if (empty) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

std::vector<ReplicaCounts> repl_counts() {
  std::vector<ReplicaCounts> out;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_repl == nullptr) continue;
    pthread_mutex_lock(&be->be_repl->ri_queue_mutex);
    for (Replica* r = replicas_of(be->be_repl); r != nullptr; r = r->next) {
      unsigned long owed = 0;
      for (auto* e = static_cast<ReplEntry*>(be->be_repl->ri_queue_head); e != nullptr; e = e->next)
        owed += e->owed.count(r->dn);
      out.push_back(
          {r->dn, r->settings.host, r->settings.port, r->sent, r->retried, owed, r->last_error});
    }
    pthread_mutex_unlock(&be->be_repl->ri_queue_mutex);
  }
  pthread_mutex_lock(&g_thread_mutex);
  out.insert(out.end(), g_finished_counts.begin(), g_finished_counts.end());
  pthread_mutex_unlock(&g_thread_mutex);
  return out;
}

namespace {

// Sets the shutdown flag and wakes every replica thread, also one that waits on its
// replica's answer: its connection is shut down.
void begin_shutdown() {
  g_slapd_shutdown = 1;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_repl != nullptr) {
      pthread_mutex_lock(&be->be_repl->ri_queue_mutex);
      for (Replica* r = replicas_of(be->be_repl); r != nullptr; r = r->next) {
        std::lock_guard<std::mutex> lock(r->socket_mutex);
        if (r->socket >= 0) ::shutdown(r->socket, SHUT_RD);
      }
      pthread_cond_broadcast(&be->be_repl->ri_queue_cond);
      pthread_mutex_unlock(&be->be_repl->ri_queue_mutex);
    }
}

}  // namespace

bool repl_shutdown(std::chrono::milliseconds timeout) {
  begin_shutdown();
  const timespec deadline = realtime_after(timeout);
  pthread_mutex_lock(&g_thread_mutex);
  while (g_thread_count > 0)
    if (pthread_cond_timedwait(&g_thread_cond, &g_thread_mutex, &deadline) == ETIMEDOUT) break;
  const bool all = g_thread_count == 0;
  pthread_mutex_unlock(&g_thread_mutex);
  if (all) join_ended_threads();
  return all;
}

void repl_stop_threads() {
  begin_shutdown();
  pthread_mutex_lock(&g_thread_mutex);
  while (g_thread_count > 0) pthread_cond_wait(&g_thread_cond, &g_thread_mutex);
  pthread_mutex_unlock(&g_thread_mutex);
  join_ended_threads();
}

void repl_set_timeout(std::chrono::seconds timeout) {
  g_timeout_seconds = static_cast<int>(timeout.count());
}
void repl_set_pause_observer(ReplPauseObserver observer) { g_pause_observer = observer; }

// ---- the start-up load ---------------------------------------------------------------

namespace {

// The text of a stored change into the queued entry: 0, or the parse's failure (*why
// says what could not be read).
int parse_stored(const ReplStoredChange& c, ReplEntry& e, std::string* why) {
  if (c.text == nullptr) {
    *why = "it has no text";
    return 1;
  }
  switch (c.tag) {
    case kReplAdd:
      return repl_add_parse(c.text, &e.mods, why);
    case kReplModify:
      return repl_modify_parse(c.text, &e.mods, why);
    case kReplDelete:
      if (std::strncmp(c.text, "delete:", 7) == 0) return 0;
      *why = "it does not begin with delete:";
      return 1;
    case kReplModRdn: {
      ReplModRdn rename;
      if (const int rc = repl_modrdn_parse(c.text, &rename, why); rc != 0) {
        LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: illegal transaction log line \"%s\"\n", c.text);
        return rc;
      }
      e.new_rdn = rename.new_rdn;
      e.delete_old_rdn = rename.delete_old_rdn;
      e.has_new_superior = rename.has_new_superior;
      e.new_superior = rename.new_superior;
      return 0;
    }
    default:
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Error: malformed replog line \"%s\"\n", c.text);
      *why = "its operation " + std::to_string(c.tag) + " is unknown";
      return 1;
  }
}

// A stored change as queued: owed by those of the present replicas that have not sent it;
// the replicas marked in its sent list (REPL_TRIED_PREFIX) may have been sent it.
std::unique_ptr<ReplEntry> stored_entry(const ReplStoredChange& c, const std::set<std::string>& present) {
  auto e = std::make_unique<ReplEntry>();
  e->id = c.id;
  e->time = c.time;
  e->dn = c.dn;
  e->op = c.tag;
  // A change whose text cannot be read stays queued, unsent, and is named when a replica
  // comes to it.
  if (std::string why; parse_stored(c, *e, &why) != 0) {
    e->unreadable = why.empty() ? "failed" : why;
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Stored change %lu of %s cannot be read: %s\n", c.id, c.dn,
               e->unreadable.c_str());
  }
  note_concerned(*e);
  e->owed = present;
  const std::size_t prefix = std::strlen(REPL_TRIED_PREFIX);
  for (char** s = c.sent; s != nullptr && *s != nullptr; ++s) {
    if (std::strncmp(*s, REPL_TRIED_PREFIX, prefix) == 0) {
      e->tried.insert(normalise(*s + prefix));
      continue;
    }
    e->owed.erase(normalise(*s));
    e->sent.emplace_back(*s);
  }
  return e;
}

// The back end's stored changes (free with repl_stored_changes_free): 0 or the failure.
int stored_changes(Backend* be, ReplStoredChange** changes) {
  *changes = nullptr;
  if (be->be_get_repl_entries == nullptr) return 53;
  Slapi_PBlock* pb = repl_block(be);
  slapi_pblock_set(pb, SLAPI_REPL_CHANGES, changes);
  return call_slot(be->be_get_repl_entries, pb);
}

int load_backend(Backend* be) {
  ReplInfo* ri = be->be_repl;
  // Read the replica entries first, without threads, so that each stored change is owed
  // by exactly the replicas that have not sent it.
  const int threads = ri->ri_repl_threads;
  ri->ri_repl_threads = 0;
  ri->ri_replica_count = 0;
  int rc = 0;
  if (be->be_init_repl_list != nullptr) {
    Slapi_PBlock* pb = repl_block(be);
    auto add = &AddReplica;
    slapi_pblock_set(pb, SLAPI_REPL_ADD_REPLICA_FN, reinterpret_cast<void*>(add));
    rc = call_slot(be->be_init_repl_list, pb);
  }
  ri->ri_repl_threads = threads;
  if (rc != 0) return rc;
  ReplStoredChange* changes = nullptr;
  if ((rc = stored_changes(be, &changes)) != 0) return rc;
  pthread_mutex_lock(&ri->ri_queue_mutex);
  const std::set<std::string> present = present_replicas(ri);
  for (ReplStoredChange* c = changes; c != nullptr; c = c->next) {
    std::unique_ptr<ReplEntry> e = stored_entry(*c, present);
    if (c->id > ri->ri_highest_change_id) ri->ri_highest_change_id = c->id;
    // A change that no replica owes goes (its replicas are gone, or it was queued while
    // there were none).
    if (e->owed.empty()) {
      ReplicaDone(be, nullptr, c->id);
      continue;
    }
    append_entry(ri, e.release());
  }
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  repl_stored_changes_free(changes);
  for (Replica* r = replicas_of(ri); r != nullptr; r = r->next) {
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Replica Dn %s \n", r->dn.c_str());
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "BindDn: %s\n", r->settings.bind_dn.c_str());
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "HostName: %s\n", r->settings.host.c_str());
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Port : %d \n", r->settings.port);
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "BindMethod : %d \n", r->settings.bind_method);
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "UseSSL: %d \n", r->settings.use_ssl);
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Sleep Int. : %d \n", r->settings.interval);
    if (ri->ri_repl_threads != 0 && (rc = start_thread(be, r)) != 0) return rc;
  }
  return 0;
}

// Puts e in the queue after the changes of lower ids. Under the queue mutex.
void insert_in_order(ReplInfo* ri, ReplEntry* e) {
  ReplEntry* previous = nullptr;
  auto* next = static_cast<ReplEntry*>(ri->ri_queue_head);
  while (next != nullptr && next->id < e->id) {
    previous = next;
    next = next->next;
  }
  e->next = next;
  if (previous == nullptr)
    ri->ri_queue_head = e;
  else
    previous->next = e;
  if (next == nullptr) ri->ri_queue_tail = e;
}

// The store's word on what the replica (normalised DN) owes, once its thread has become its
// one sender: another process on the store may have sent it changes since they were loaded
// here, done with changes altogether (they leave the store), or queued more.
void resync_replica(Backend* be, const std::string& replica_dn) {
  ReplInfo* ri = be->be_repl;
  // The store is read and the queue made to agree with it while no change is queued, sent
  // or recorded here: what the store says is then what the queue was, no change is in the
  // middle of a sending while changes leave the queue, and none the other threads have
  // just recorded comes back.
  pthread_mutex_lock(&ri->ri_insert_mutex);
  pthread_rwlock_wrlock(ri->ri_repl_rw_lock);
  ReplStoredChange* changes = nullptr;
  if (stored_changes(be, &changes) != 0) {
    pthread_rwlock_unlock(ri->ri_repl_rw_lock);
    pthread_mutex_unlock(&ri->ri_insert_mutex);
    return;
  }
  std::map<unsigned long, const ReplStoredChange*> stored;
  for (const ReplStoredChange* c = changes; c != nullptr; c = c->next) stored.emplace(c->id, c);
  pthread_mutex_lock(&ri->ri_queue_mutex);
  const std::set<std::string> present = present_replicas(ri);
  for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr;) {
    auto* next = e->next;
    const auto found = stored.find(e->id);
    if (found == stored.end()) {
      remove_entry(ri, e);
    } else {
      const std::unique_ptr<ReplEntry> now = stored_entry(*found->second, present);
      if (now->owed.count(replica_dn) == 0) e->owed.erase(replica_dn);
      if (now->tried.count(replica_dn) != 0) e->tried.insert(replica_dn);
      stored.erase(found);
    }
    e = next;
  }
  for (const auto& [id, c] : stored) {
    std::unique_ptr<ReplEntry> e = stored_entry(*c, present);
    if (e->owed.empty()) continue;
    if (id > ri->ri_highest_change_id) ri->ri_highest_change_id = id;
    insert_in_order(ri, e.release());
  }
  pthread_cond_broadcast(&ri->ri_queue_cond);
  pthread_mutex_unlock(&ri->ri_queue_mutex);
  pthread_rwlock_unlock(ri->ri_repl_rw_lock);
  pthread_mutex_unlock(&ri->ri_insert_mutex);
  repl_stored_changes_free(changes);
}

}  // namespace

int repl_drop_stored(Backend* be, const std::string& change, std::vector<ReplQueued>* dropped) {
  ReplStoredChange* changes = nullptr;
  if (const int rc = stored_changes(be, &changes); rc != 0) return rc;
  char* end = nullptr;
  const unsigned long number = std::strtoul(change.c_str(), &end, 10);
  const bool by_number = !change.empty() && *end == '\0' && std::isdigit(static_cast<unsigned char>(change[0])) != 0;
  const std::string ndn = by_number ? std::string() : normalise(change.c_str());
  int rc = 0;
  for (const ReplStoredChange* c = changes; c != nullptr && rc == 0; c = c->next) {
    if (by_number ? c->id != number : normalise(c->dn) != ndn) continue;
    if ((rc = ReplicaDone(be, nullptr, c->id)) == 0)
      dropped->push_back({{}, {}, 0, c->id, operation_word(c->tag), c->dn, {}});
  }
  repl_stored_changes_free(changes);
  return rc;
}

std::vector<ReplQueued> repl_queued(bool refused_only) {
  std::vector<ReplQueued> out;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    ReplInfo* ri = be->be_repl;
    if (ri == nullptr) continue;
    pthread_mutex_lock(&ri->ri_queue_mutex);
    for (auto* e = static_cast<ReplEntry*>(ri->ri_queue_head); e != nullptr; e = e->next)
      for (Replica* r = replicas_of(ri); r != nullptr; r = r->next) {
        if (r->removing != 0 || e->owed.count(r->dn) == 0) continue;
        const auto refused = e->refused.find(r->dn);
        if (refused_only && refused == e->refused.end()) continue;
        out.push_back({r->dn, r->settings.host, r->settings.port, e->id, operation_word(e->op), e->dn,
                       refused != e->refused.end() ? refused->second : std::string()});
      }
    pthread_mutex_unlock(&ri->ri_queue_mutex);
  }
  return out;
}

extern "C" int ReplStartupLoad() try {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_primary != 1 || be->be_repl == nullptr || be->be_get_repl_entries == nullptr)
      continue;
    // Every back end points at the server's master record; a replica server is one that
    // names a master.
    if (be->be_master_server != nullptr && be->be_master_server->ms_url != nullptr) {
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Replica server: won't query for replicas \n");
      continue;
    }
    if (const int rc = load_backend(be); rc != 0) return rc;
  }
  return 0;
} catch (...) {
  return 90;
}
