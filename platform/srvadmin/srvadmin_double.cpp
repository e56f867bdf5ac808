// The test double of srvadmin (see srvadmin_double.h).
#include "srvadmin_double.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// The library-owned lists of this implementation.
struct slapd_snapshot {
  // Own the text that current and total point to. The snapshot is built on the heap and not moved
  // afterwards, so the c_str() pointers taken from these strings stay good until it is deleted.
  std::string current_time, start_time;
  // Private copies of the scripted connections. The records in connections borrow their peer,
  // bound_dn and state text from here, so this vector must not change once those records are
  // built.
  std::vector<srvadmin_double::Connection> backing;
  slapd_current_activity current{};
  slapd_total_activity total{};
  std::vector<slapd_connection> connections;
};

struct slapd_trees {
  // Holds the suffix strings themselves. dns points into their character data, and growing this
  // vector afterwards could move the strings and leave those pointers dangling.
  std::vector<std::string> backing;
  // One pointer per string in backing plus a closing null, so its size is the reported count plus
  // one.
  std::vector<char*> dns;
};

struct slapd_replicas {
  // Owns the text of the replicas, while records is the C view over it that callers get. It has to
  // be complete before the first record is built.
  std::vector<srvadmin_double::Replica> backing;
  std::vector<slapd_replica> records;
};

struct slapd_error_lines {
  // Copies of the log lines, so that slapd_log_clear or new log text in the state does not disturb
  // a list a caller still holds.
  std::vector<std::string> backing;
  std::vector<char*> lines;
};

#include "srvadmin_buffer.h"

namespace srvadmin_double {
using srvadmin::copy_out;
namespace {

// Everything a test can set or observe, kept in one object so that reset() can put it all back
// with a single assignment.
struct Double {
  State state;
  // Codes that an operation gives on each call until changed. Zero is not stored here, because
  // script() erases the entry instead.
  std::map<std::string, int> standing;
  // Codes used up one per call, ahead of any standing code for the same operation.
  std::map<std::string, std::deque<int>> sequences;
  std::map<std::string, int> counts;
  // Number of library-owned results handed out and not yet given back: error log lines, snapshots,
  // trees, replica lists and the drive array.
  int outstanding = 0;
};

// Built on first use, so it is ready even when called during the static initialisation of another
// source file.
Double& the_double() {
  static Double instance;
  return instance;
}

// Counts the call and gives the scripted code for it (0: do the work).
int enter(const char* operation) {
  Double& d = the_double();
  // Counted before any scripted code is looked up, so calls() includes those calls that were made
  // to fail.
  ++d.counts[operation];
  // A queued code wins over the standing one, and a queued 0 lets that call do its work. With a
  // standing code of 5 and a queue of 0, 7 the next calls get 0, then 7, then 5 from there on.
  auto sequence = d.sequences.find(operation);
  if (sequence != d.sequences.end() && !sequence->second.empty()) {
    int rc = sequence->second.front();
    sequence->second.pop_front();
    return rc;
  }
  auto standing = d.standing.find(operation);
  return standing == d.standing.end() ? 0 : standing->second;
}

// Turns a null C string into an empty one, since building a std::string from a null pointer is
// undefined. Setters that use it therefore treat null as clearing the value.
std::string text(const char* value) { return value == nullptr ? std::string() : value; }

// Compares without regard to case, and a null backend simply does not match.
bool is_rdbm(const char* backend) {
  return backend != nullptr && strcasecmp(backend, SLAPD_BACKEND_RDBM) == 0;
}

}  // namespace

State& state() { return the_double().state; }

// Assigns in place rather than replacing the object, so a reference obtained from state() stays
// valid and sees the defaults. The outstanding count also returns to 0, so lists should be freed
// before this: freeing one afterwards would bring it to -1.
void reset() { the_double() = Double{}; }

// Sets the standing code. Passing 0 removes it, but codes still queued by script_sequence() remain
// and are used first.
void script(const std::string& operation, int rc) {
  if (rc == 0) {
    the_double().standing.erase(operation);
  } else {
    the_double().standing[operation] = rc;
  }
}

// Appends to what is already queued instead of replacing it: queueing 1, 2 and then 3 gives 1, 2,
// 3 over three calls.
void script_sequence(const std::string& operation, std::vector<int> codes) {
  auto& queue = the_double().sequences[operation];
  queue.insert(queue.end(), codes.begin(), codes.end());
}

// Looks up with find() rather than operator[], so asking about an operation that was never called
// gives 0 without adding an entry.
int calls(const std::string& operation) {
  auto& counts = the_double().counts;
  auto found = counts.find(operation);
  return found == counts.end() ? 0 : found->second;
}

int outstanding_lists() { return the_double().outstanding; }

}  // namespace srvadmin_double

using srvadmin_double::copy_out;
using srvadmin_double::enter;
using srvadmin_double::is_rdbm;
using srvadmin_double::state;
using srvadmin_double::text;

// Returns from the enclosing function when enter() gives a nonzero code, so it fits functions
// whose int result is a status. It stands first in them, which means a scripted failure comes
// before argument checks and leaves the state and output arguments untouched. The do/while wrapper
// makes it behave as one statement.
#define SLAPD_ENTER(name)              \
  do {                                 \
    if (int scripted_ = enter(name)) { \
      return scripted_;                \
    }                                  \
  } while (0)

// A getter and a setter of one integer setting.
#define SLAPD_INT_SETTING(getter, setter, field)    \
  int getter(int* value) {                          \
    SLAPD_ENTER(#getter);                           \
    if (value == nullptr) return SLAPD_PARAM_ERROR; \
    *value = state().field;                         \
    return SLAPD_SUCCESS;                           \
  }                                                 \
  int setter(int value) {                           \
    SLAPD_ENTER(#setter);                           \
    state().field = value;                          \
    return SLAPD_SUCCESS;                           \
  }

// A getter and a setter of one text setting.
#define SLAPD_TEXT_SETTING(getter, setter, field)   \
  int getter(char* buffer, size_t size) {           \
    SLAPD_ENTER(#getter);                           \
    return copy_out(state().field, buffer, size);   \
  }                                                 \
  int setter(const char* value) {                   \
    SLAPD_ENTER(#setter);                           \
    if (value == nullptr) return SLAPD_PARAM_ERROR; \
    state().field = value;                          \
    return SLAPD_SUCCESS;                           \
  }

extern "C" {

// Each successful call moves one step along run_state_sequence, which lets a test play out a slow
// start or stop. When the queue runs dry the last state stays: a queue of A, B reads A, B, B. A
// scripted failure or a null argument consumes no step.
int slapd_run_state(int* run_state) {
  SLAPD_ENTER("slapd_run_state");
  if (run_state == nullptr) return SLAPD_PARAM_ERROR;
  auto& sequence = state().run_state_sequence;
  if (!sequence.empty()) {
    state().run_state = sequence.front();
    sequence.pop_front();
  }
  *run_state = state().run_state;
  return SLAPD_SUCCESS;
}

// Reads the current state without advancing run_state_sequence. The state is written even when the
// server counts as stopped, in which case the result is SLAPD_NOT_SET.
int slapd_running(int* run_state) {
  SLAPD_ENTER("slapd_running");
  if (run_state == nullptr) return SLAPD_PARAM_ERROR;
  *run_state = state().run_state;
  return state().run_state == SLAPD_STOPPED ? SLAPD_NOT_SET : SLAPD_SUCCESS;
}

// Takes the resulting state from state_after_start, so a test can have a start that reports
// success yet ends in some other state. Steps left in run_state_sequence are kept and override
// this state at the next slapd_run_state().
int slapd_start(void) {
  SLAPD_ENTER("slapd_start");
  state().run_state = state().state_after_start;
  return SLAPD_SUCCESS;
}

int slapd_stop(void) {
  SLAPD_ENTER("slapd_stop");
  state().run_state = state().state_after_stop;
  return SLAPD_SUCCESS;
}

// Each of these lines defines two functions, and the macro turns the function names into the
// strings used for scripting and counting. The setters store the value as given, with no range
// check; slapd_check_port() is a separate call.
SLAPD_INT_SETTING(slapd_get_portnum, slapd_set_portnum, port)
SLAPD_INT_SETTING(slapd_get_secure_portnum, slapd_set_secure_portnum, secure_port)
SLAPD_INT_SETTING(slapd_get_time_limit, slapd_set_time_limit, time_limit)
SLAPD_INT_SETTING(slapd_get_size_limit, slapd_set_size_limit, size_limit)
SLAPD_INT_SETTING(slapd_get_pwencryption, slapd_set_pwencryption, pw_encryption)
SLAPD_INT_SETTING(slapd_get_schema_check, slapd_set_schema_check, schema_check)
SLAPD_INT_SETTING(slapd_get_security, slapd_set_security, security)
SLAPD_INT_SETTING(slapd_get_ssl_auth_type, slapd_set_ssl_auth_type, ssl_auth_type)
SLAPD_INT_SETTING(slapd_get_ssl_v3_ciphers, slapd_set_ssl_v3_ciphers, v3_ciphers)
SLAPD_INT_SETTING(slapd_get_log_level, slapd_set_log_level, log_level)

int slapd_get_ssl_v3_ciphers_supported(int* mask) {
  SLAPD_ENTER("slapd_get_ssl_v3_ciphers_supported");
  if (mask == nullptr) return SLAPD_PARAM_ERROR;
  *mask = state().v3_ciphers_supported;
  return SLAPD_SUCCESS;
}

// The setters refuse null with SLAPD_PARAM_ERROR and keep the old value, unlike the setters
// further down that go through text(). An empty string is accepted.
SLAPD_TEXT_SETTING(slapd_get_ssl_keyring_name, slapd_set_ssl_keyring_name, keyring_name)
SLAPD_TEXT_SETTING(slapd_get_ssl_certificate, slapd_set_ssl_certificate, certificate)
SLAPD_TEXT_SETTING(slapd_get_ssl_keyring_pw, slapd_set_ssl_keyring_pw, keyring_password)

int slapd_start_failure(char* buffer, size_t size) {
  SLAPD_ENTER("slapd_start_failure");
  if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  // An empty text stands for no recorded failure and is reported as SLAPD_NOT_SET, so the caller's
  // buffer is not written.
  if (state().start_failure.empty()) return SLAPD_NOT_SET;
  return copy_out(state().start_failure, buffer, size);
}

int slapd_start_notice(char* buffer, size_t size) {
  SLAPD_ENTER("slapd_start_notice");
  if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  if (state().start_notice.empty()) return SLAPD_NOT_SET;
  return copy_out(state().start_notice, buffer, size);
}

// Accepts 1 to 65535 inclusive: 0 and 65536 both give SLAPD_PARAM_ERROR. The state is not
// consulted, so a port equal to the configured one passes as well.
int slapd_check_port(int port) {
  SLAPD_ENTER("slapd_check_port");
  return port < 1 || port > 65535 ? SLAPD_PARAM_ERROR : SLAPD_SUCCESS;
}

int slapd_check_ssl(int mode, const char*, const char*, const char*, int, char* reason,
                    size_t size) {
  SLAPD_ENTER("slapd_check_ssl");
  // The verdict comes from the test's ssl_check_reason and not from the key ring arguments. A mode
  // of SLAPD_SECURITY_NONE passes even when a reason is set, and on success the reason buffer is
  // left as it was.
  if (mode == SLAPD_SECURITY_NONE || state().ssl_check_reason.empty()) return SLAPD_SUCCESS;
  copy_out(state().ssl_check_reason, reason, size);
  return SLAPD_FAILED;
}

int slapd_check_schema_file(const char* file, char* reason, size_t size) {
  SLAPD_ENTER("slapd_check_schema_file");
  if (file == nullptr || reason == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  // Cleared before the verdict, so a caller sees an empty reason on success rather than old buffer
  // contents.
  reason[0] = '\0';
  if (state().schema_check_reason.empty()) return SLAPD_SUCCESS;
  copy_out(state().schema_check_reason, reason, size);
  return SLAPD_FAILED;
}

// Hands out the stored admin_dn. The check value must equal slapd_credential_check() of the dn
// argument, and this is tested before the backend, so a wrong value gives SLAPD_CHECK_FAILED
// whatever the backend. Any backend other than the RDBM one gives SLAPD_NOT_SET.
int slapd_get_ssl_v2_ciphers(const char* backend, char* dn, size_t size, uint32_t check) {
  SLAPD_ENTER("slapd_get_ssl_v2_ciphers");
  if (check != slapd_credential_check(dn)) return SLAPD_CHECK_FAILED;
  if (!is_rdbm(backend)) return SLAPD_NOT_SET;
  return copy_out(state().admin_dn, dn, size);
}

// Counterpart of slapd_get_ssl_v2_ciphers() for admin_password. Here the check value is computed
// from the password argument, so the one used for the dn call does not carry over unless both give
// the same result.
int slapd_get_ssl_v2_ciphers_supported(const char* backend, char* password, size_t size,
                                       uint32_t check) {
  SLAPD_ENTER("slapd_get_ssl_v2_ciphers_supported");
  if (check != slapd_credential_check(password)) return SLAPD_CHECK_FAILED;
  if (!is_rdbm(backend)) return SLAPD_NOT_SET;
  return copy_out(state().admin_password, password, size);
}

// Stores the pair that the two getters above read. The check value is computed from dn alone, and
// both texts are required, so the dn and the password change together or not at all.
int slapd_set_ssl_v2_ciphers(const char* backend, const char* dn, const char* password,
                             uint32_t check) {
  SLAPD_ENTER("slapd_set_ssl_v2_ciphers");
  if (check != slapd_credential_check(dn)) return SLAPD_CHECK_FAILED;
  if (!is_rdbm(backend) || dn == nullptr || password == nullptr) return SLAPD_PARAM_ERROR;
  state().admin_dn = dn;
  state().admin_password = password;
  return SLAPD_SUCCESS;
}

int slapd_get_log_paths(int which, char* buffer, size_t size) {
  SLAPD_ENTER("slapd_get_log_paths");
  // Any value of which other than SLAPD_LOG_ERROR selects the audit log, here and in the setter.
  return copy_out(which == SLAPD_LOG_ERROR ? state().error_log_path : state().audit_log_path,
                  buffer, size);
}

int slapd_set_log_paths(int which, const char* path) {
  SLAPD_ENTER("slapd_set_log_paths");
  (which == SLAPD_LOG_ERROR ? state().error_log_path : state().audit_log_path) = text(path);
  return SLAPD_SUCCESS;
}

int slapd_read_error_log(slapd_error_lines** handle, int* count, char*** lines) {
  SLAPD_ENTER("slapd_read_error_log");
  if (handle == nullptr || count == nullptr || lines == nullptr) return SLAPD_PARAM_ERROR;
  // Held by a unique_ptr while the vectors are filled, so an exception from an allocation does not
  // leak the list. Ownership passes to the caller at release().
  auto list = std::make_unique<slapd_error_lines>();
  list->backing = state().error_log;
  // Pointers are taken once backing has its final size. Taking them while it was still growing
  // would leave them pointing at strings that had moved.
  for (auto& line : list->backing) list->lines.push_back(line.data());
  // The closing null is not part of the count: two log lines give a count of 2 and three pointers.
  // An empty log still yields a valid array holding just the null.
  list->lines.push_back(nullptr);
  *count = static_cast<int>(list->backing.size());
  *lines = list->lines.data();
  *handle = list.release();
  ++srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

// A scripted failure returns before the delete, so the list stays alive and counted and must be
// freed again. Null gives SLAPD_NO_SUCH_ENTRY and leaves the count alone.
int slapd_free_errors(slapd_error_lines* handle) {
  SLAPD_ENTER("slapd_free_errors");
  if (handle == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete handle;
  --srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

int slapd_log_clear(void) {
  SLAPD_ENTER("slapd_log_clear");
  state().error_log.clear();
  return SLAPD_SUCCESS;
}

int slapd_log_setHush(int on) {
  SLAPD_ENTER("slapd_log_setHush");
  state().hush = on;
  return SLAPD_SUCCESS;
}

int slapd_log_getHush(void) {
  // The result here is the setting itself and not a status, so the call is counted directly
  // instead of through SLAPD_ENTER. A scripted code would be mistaken for the setting, and codes
  // scripted for this name have no effect.
  ++srvadmin_double::the_double().counts["slapd_log_getHush"];
  return state().hush;
}

int slapd_log_set_CGImode(int mode, const char* /*text*/) {
  SLAPD_ENTER("slapd_log_set_CGImode");
  state().cgi_mode = mode;
  return SLAPD_SUCCESS;
}

int slapd_log_get_CGImode(void) {
  ++srvadmin_double::the_double().counts["slapd_log_get_CGImode"];
  return state().cgi_mode;
}

// Freezes the scripted figures at the time of the call, so later changes to the state do not show
// in a snapshot already taken. The snapshot is owned by the caller until slapd_free_snapshot().
int slapd_snapshot_activity(slapd_snapshot** snapshot, const char* dn, const char* password) {
  SLAPD_ENTER("slapd_snapshot_activity");
  if (snapshot == nullptr) return SLAPD_PARAM_ERROR;
  const auto& s = state();
  // Remembers the credentials passed in so that a test can inspect them. They do not influence the
  // result, and null is recorded as empty text.
  state().snapshot_dn = text(dn);
  state().snapshot_password = text(password);
  auto taken = std::make_unique<slapd_snapshot>();
  // The strings and backing are copied before the records below are filled, because those records
  // store pointers into the copies and not into the state.
  taken->current_time = s.current_time;
  taken->start_time = s.start_time;
  taken->backing = s.connection_list;
  taken->current = {taken->current_time.c_str(), s.threads, s.connections, s.allowed_connections,
                    s.threads_waiting_to_write};
  taken->total = {s.total_connections, s.operations_initiated, s.operations_completed,
                  s.entries_sent, taken->start_time.c_str()};
  for (const auto& c : taken->backing) {
    taken->connections.push_back({c.number, c.peer.c_str(), c.bound_dn.c_str(),
                                  c.operations_initiated, c.operations_completed, c.state.c_str()});
  }
  *snapshot = taken.release();
  ++srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

// Gives a pointer into the snapshot rather than a copy, as do the two functions after it. It must
// not be used after slapd_free_snapshot(), and it is not freed on its own.
int slapd_current_act(slapd_snapshot* snapshot, const slapd_current_activity** current) {
  SLAPD_ENTER("slapd_current_act");
  if (snapshot == nullptr || current == nullptr) return SLAPD_PARAM_ERROR;
  *current = &snapshot->current;
  return SLAPD_SUCCESS;
}

int slapd_total_act(slapd_snapshot* snapshot, const slapd_total_activity** total) {
  SLAPD_ENTER("slapd_total_act");
  if (snapshot == nullptr || total == nullptr) return SLAPD_PARAM_ERROR;
  *total = &snapshot->total;
  return SLAPD_SUCCESS;
}

int slapd_conn_act(slapd_snapshot* snapshot, int* count, const slapd_connection** connections) {
  SLAPD_ENTER("slapd_conn_act");
  if (snapshot == nullptr || count == nullptr || connections == nullptr) return SLAPD_PARAM_ERROR;
  *count = static_cast<int>(snapshot->connections.size());
  *connections = snapshot->connections.data();
  return SLAPD_SUCCESS;
}

// Releases the records, the strings they borrow and the lists in one step, so pointers from the
// three accessor functions end here too.
int slapd_free_snapshot(slapd_snapshot* snapshot) {
  SLAPD_ENTER("slapd_free_snapshot");
  if (snapshot == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete snapshot;
  --srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

int slapd_db_exists(const char* /*backend*/, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_exists");
  // A database exists exactly when an alias is set, so slapd_db_set_alias() with a non-empty name
  // creates it for this purpose and clearing the alias removes it.
  return state().alias.empty() ? SLAPD_NO_DATABASE : SLAPD_SUCCESS;
}

// Like the other operations here that just enter and return success, this leaves the state alone.
// A test observes it through calls() and makes it fail through script().
int slapd_db_configure(const char* /*backend*/, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_configure");
  return SLAPD_SUCCESS;
}

int slapd_db_clean(const char* /*backend*/, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_clean");
  return SLAPD_SUCCESS;
}

int slapd_db_clean_dbsettings(const char* /*backend*/, int mask) {
  SLAPD_ENTER("slapd_db_clean_dbsettings");
  // The bits are independent: a mask of 5 clears the user and the alias and keeps the instance.
  // The stored password is not touched by any of them, and clearing the alias makes
  // slapd_db_exists() report SLAPD_NO_DATABASE.
  if (mask & 1) state().db_user.clear();
  if (mask & 2) state().instance.clear();
  if (mask & 4) state().alias.clear();
  return SLAPD_SUCCESS;
}

int slapd_db_get_alias(const char* /*backend*/, char* buffer, size_t size) {
  SLAPD_ENTER("slapd_db_get_alias");
  if (state().alias.empty()) return SLAPD_NOT_SET;
  return copy_out(state().alias, buffer, size);
}

int slapd_db_set_alias(const char* /*backend*/, const char* alias, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_set_alias");
  state().alias = text(alias);
  return SLAPD_SUCCESS;
}

int slapd_db_get_instance(const char* /*backend*/, char* buffer, size_t size) {
  SLAPD_ENTER("slapd_db_get_instance");
  if (state().instance.empty()) return SLAPD_NOT_SET;
  return copy_out(state().instance, buffer, size);
}

int slapd_db_set_instance(const char* /*backend*/, const char* instance, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_set_instance");
  state().instance = text(instance);
  return SLAPD_SUCCESS;
}

int slapd_db_query_instance(const char* instance, const char* /*alias*/) {
  SLAPD_ENTER("slapd_db_query_instance");
  // An exact, case-sensitive match against the one stored instance; the alias plays no part. A
  // null name matches when no instance is set.
  return text(instance) == state().instance ? SLAPD_SUCCESS : SLAPD_NOT_SET;
}

int slapd_db_get_user(const char* /*backend*/, char* buffer, size_t size) {
  SLAPD_ENTER("slapd_db_get_user");
  return copy_out(state().db_user, buffer, size);
}

int slapd_db_set_user(const char* /*backend*/, const char* user, const char* password) {
  SLAPD_ENTER("slapd_db_set_user");
  state().db_user = text(user);
  state().db_password = text(password);
  return SLAPD_SUCCESS;
}

// Replaces the password alone, whereas slapd_db_set_user() sets the user and password together.
int slapd_db_reset_dbpw(const char* password) {
  SLAPD_ENTER("slapd_db_reset_dbpw");
  state().db_password = text(password);
  return SLAPD_SUCCESS;
}

int slapd_add_logon_right(const char* /*user*/) {
  SLAPD_ENTER("slapd_add_logon_right");
  return SLAPD_SUCCESS;
}

int slapd_db_get_readonly(const char* /*backend*/, int* readonly) {
  SLAPD_ENTER("slapd_db_get_readonly");
  if (readonly == nullptr) return SLAPD_PARAM_ERROR;
  *readonly = state().readonly;
  return SLAPD_SUCCESS;
}

int slapd_db_statistics(const char* /*backend*/, long long* entries, long long* bytes) {
  SLAPD_ENTER("slapd_db_statistics");
  if (entries == nullptr || bytes == nullptr) return SLAPD_PARAM_ERROR;
  *entries = state().store_entries;
  *bytes = state().store_bytes;
  return SLAPD_SUCCESS;
}

int slapd_db_set_readonly(const char* /*backend*/, int readonly) {
  SLAPD_ENTER("slapd_db_set_readonly");
  state().readonly = readonly;
  return SLAPD_SUCCESS;
}

int slapd_db_get_dbconnections(const char* /*backend*/, int* count) {
  SLAPD_ENTER("slapd_db_get_dbconnections");
  if (count == nullptr) return SLAPD_PARAM_ERROR;
  *count = state().db_connections;
  return SLAPD_SUCCESS;
}

int slapd_db_set_dbconnections(const char* /*backend*/, int count) {
  SLAPD_ENTER("slapd_db_set_dbconnections");
  state().db_connections = count;
  return SLAPD_SUCCESS;
}

int slapd_db_create_instance(const char* /*location*/, int /*utf8*/, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_create_instance");
  return SLAPD_SUCCESS;
}

int slapd_db_drop(const char* /*backend*/, int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_drop");
  return SLAPD_SUCCESS;
}

int slapd_perfboost(void) {
  SLAPD_ENTER("slapd_perfboost");
  return SLAPD_SUCCESS;
}

int slapd_is_quarndb_utf8(const char* /*backend*/, const char* /*user*/, const char* /*password*/,
                          const char* /*instance*/, const char* /*alias*/, int /*out*/,
                          int /*err*/) {
  SLAPD_ENTER("slapd_is_quarndb_utf8");
  return 0;
}

int slapd_db_connect(const char* /*instance*/, const char* /*alias*/, const char* /*user*/,
                     const char* /*password*/) {
  SLAPD_ENTER("slapd_db_connect");
  // The test's db_connect_result is returned whatever the arguments, so a failed connection can be
  // set up in the state without scripting the operation.
  return state().db_connect_result;
}

int slapd_db_connect_info(const char* instance, const char* alias, const char* /*user*/,
                          char* buffer, size_t size) {
  SLAPD_ENTER("slapd_db_connect_info");
  // Shares its outcome with slapd_db_connect(), and a failure leaves the buffer alone. On success
  // the text is built from the arguments, not from the stored settings: instance "a" and alias "b"
  // give "a/b".
  if (state().db_connect_result != 0) return state().db_connect_result;
  return copy_out(text(instance) + "/" + text(alias), buffer, size);
}

int slapd_db_start_defdb(void) {
  SLAPD_ENTER("slapd_db_start_defdb");
  return SLAPD_SUCCESS;
}

int slapd_db_stop_defdb(void) {
  SLAPD_ENTER("slapd_db_stop_defdb");
  return SLAPD_SUCCESS;
}

int slapd_db_restart_defdb(void) {
  SLAPD_ENTER("slapd_db_restart_defdb");
  return SLAPD_SUCCESS;
}

int slapd_db_create_changelog(int /*size*/) {
  SLAPD_ENTER("slapd_db_create_changelog");
  return SLAPD_SUCCESS;
}

int slapd_db_drop_changelog(int /*out*/, int /*err*/) {
  SLAPD_ENTER("slapd_db_drop_changelog");
  return SLAPD_SUCCESS;
}

int slapd_db_backup_to_LDIF(const char* /*backend*/, const char* /*file*/, int /*out*/,
                            int /*err*/) {
  SLAPD_ENTER("slapd_db_backup_to_LDIF");
  return SLAPD_SUCCESS;
}

int slapd_db_create_from_LDIF(const char* /*backend*/, const char* /*file*/, int /*out*/,
                              int /*err*/) {
  SLAPD_ENTER("slapd_db_create_from_LDIF");
  return SLAPD_SUCCESS;
}

int slapd_db_restore_from_LDIF(const char* /*backend*/, const char* /*file*/, int /*out*/,
                               int /*err*/) {
  SLAPD_ENTER("slapd_db_restore_from_LDIF");
  return SLAPD_SUCCESS;
}

int slapd_db_backup_Quarn(const char* /*instance*/, const char* /*directory*/,
                          const char* /*log*/) {
  SLAPD_ENTER("slapd_db_backup_Quarn");
  return SLAPD_SUCCESS;
}

// Works like slapd_read_error_log(): the caller gets a null-terminated array that lives inside the
// list handle, and must not free it separately. The strings are copies, so creating or deleting a
// suffix later does not alter a list already given out.
int slapd_list_db_trees(const char* /*backend*/, int* count, slapd_trees** list, char*** dns) {
  SLAPD_ENTER("slapd_list_db_trees");
  if (count == nullptr || list == nullptr || dns == nullptr) return SLAPD_PARAM_ERROR;
  auto trees = std::make_unique<slapd_trees>();
  trees->backing = state().trees;
  for (auto& dn : trees->backing) trees->dns.push_back(dn.data());
  trees->dns.push_back(nullptr);
  *count = static_cast<int>(trees->backing.size());
  *dns = trees->dns.data();
  *list = trees.release();
  ++srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

int slapd_free_trees(slapd_trees* list) {
  SLAPD_ENTER("slapd_free_trees");
  if (list == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete list;
  --srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

int slapd_db_create_tree(const char* /*backend*/, const char* suffix) {
  SLAPD_ENTER("slapd_db_create_tree");
  // Suffixes are compared without regard to case, so adding "O=X" when "o=x" is present gives
  // SLAPD_SUFFIX_EXISTS. The stored spelling is that of the first one added.
  for (const auto& tree : state().trees)
    if (strcasecmp(tree.c_str(), text(suffix).c_str()) == 0) return SLAPD_SUFFIX_EXISTS;
  state().trees.push_back(text(suffix));
  return SLAPD_SUCCESS;
}

int slapd_db_delete_suffix(const char* /*backend*/, const char* suffix) {
  SLAPD_ENTER("slapd_db_delete_suffix");
  auto& trees = state().trees;
  for (auto it = trees.begin(); it != trees.end(); ++it) {
    if (strcasecmp(it->c_str(), text(suffix).c_str()) == 0) {
      // Erasing invalidates the iterator, so the loop must end here. One match is enough because
      // slapd_db_create_tree() refuses duplicates.
      trees.erase(it);
      return SLAPD_SUCCESS;
    }
  }
  return SLAPD_NO_SUCH_ENTRY;
}

int slapd_db_count_entries(const char* suffix, long long* entries) {
  SLAPD_ENTER("slapd_db_count_entries");
  if (suffix == nullptr || entries == nullptr) return SLAPD_PARAM_ERROR;
  // Counts come from tree_entries, a separate table from the list of trees. A suffix missing there
  // yields 0 entries with success rather than an error.
  const auto found = state().tree_entries.find(text(suffix));
  *entries = found == state().tree_entries.end() ? 0 : found->second;
  return SLAPD_SUCCESS;
}

// Builds the list for both replica queries and adds it to the outstanding count, so callers must
// not count it again. The vector is taken by value and moved in, which leaves the list with its
// own text, independent of the state.
static slapd_replicas* make_replica_list(std::vector<srvadmin_double::Replica> replicas) {
  auto list = std::make_unique<slapd_replicas>();
  list->backing = std::move(replicas);
  for (const auto& r : list->backing) {
    // The initialisers follow the member order of slapd_replica. The text pointers refer to
    // backing, which is not changed after this loop.
    list->records.push_back({r.name.c_str(), r.host.c_str(), r.bind_dn.c_str(), r.password.c_str(),
                             r.port, r.kerberos, r.ssl, r.update_interval});
  }
  ++srvadmin_double::the_double().outstanding;
  return list.release();
}

// The reverse direction: copies the caller's text into owned strings, with null becoming empty, so
// the record need not outlive the call.
static srvadmin_double::Replica from_record(const slapd_replica& record) {
  return {text(record.name), text(record.host), text(record.bind_dn), text(record.password),
          record.port,       record.kerberos,   record.ssl,           record.update_interval};
}

int slapd_db_list_replicas(const char* /*backend*/, int* count, slapd_replicas** list,
                           const slapd_replica** records, const char* /*dn*/,
                           const char* /*password*/) {
  SLAPD_ENTER("slapd_db_list_replicas");
  if (count == nullptr || list == nullptr || records == nullptr) return SLAPD_PARAM_ERROR;
  *list = make_replica_list(state().replicas);
  *count = static_cast<int>((*list)->records.size());
  *records = (*list)->records.data();
  return SLAPD_SUCCESS;
}

int slapd_db_get_replica(const char* /*backend*/, slapd_replicas** list, const char* name,
                         const slapd_replica** record, const char* /*dn*/,
                         const char* /*password*/) {
  SLAPD_ENTER("slapd_db_get_replica");
  if (list == nullptr || record == nullptr) return SLAPD_PARAM_ERROR;
  // Returns the first replica whose name matches exactly, wrapped in a list of one that the caller
  // frees with slapd_db_free_replicas(). When none matches, nothing is allocated and the output
  // arguments are not written.
  for (const auto& r : state().replicas) {
    if (r.name == text(name)) {
      *list = make_replica_list({r});
      *record = (*list)->records.data();
      return SLAPD_SUCCESS;
    }
  }
  return SLAPD_NO_SUCH_ENTRY;
}

int slapd_db_free_replicas(slapd_replicas* list) {
  SLAPD_ENTER("slapd_db_free_replicas");
  if (list == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete list;
  --srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

int slapd_db_create_replica(const char* /*backend*/, const char* /*parent*/,
                            const slapd_replica* record, const char* /*dn*/,
                            const char* /*password*/) {
  SLAPD_ENTER("slapd_db_create_replica");
  if (record == nullptr) return SLAPD_PARAM_ERROR;
  // Appended without comparing names, and lookups by name stop at the first match in this order.
  state().replicas.push_back(from_record(*record));
  return SLAPD_SUCCESS;
}

int slapd_db_modify_replica(const char* /*backend*/, const char* replica_dn,
                            const slapd_replica* record, const char* /*dn*/,
                            const char* /*password*/) {
  SLAPD_ENTER("slapd_db_modify_replica");
  if (record == nullptr) return SLAPD_PARAM_ERROR;
  for (auto& r : state().replicas) {
    // The replica_dn argument is matched against the plain name of the stored replica.
    if (r.name == text(replica_dn)) {
      // The whole record is replaced, the name included, so a replica can be renamed this way.
      // Fields the caller leaves null become empty rather than keeping their old value.
      r = from_record(*record);
      return SLAPD_SUCCESS;
    }
  }
  return SLAPD_NO_SUCH_ENTRY;
}

int slapd_db_delete_replica(const char* /*backend*/, const char* /*parent*/, const char* replica_dn,
                            const char* /*dn*/, const char* /*password*/) {
  SLAPD_ENTER("slapd_db_delete_replica");
  auto& replicas = state().replicas;
  for (auto it = replicas.begin(); it != replicas.end(); ++it) {
    if (it->name == text(replica_dn)) {
      replicas.erase(it);
      return SLAPD_SUCCESS;
    }
  }
  return SLAPD_NO_SUCH_ENTRY;
}

// The result is a pointer and not a status, so scripted codes do not apply and the call is just
// counted. Null stands for no drives and adds nothing to the outstanding count.
char** slapd_get_NT_local_drives(int /*min_megabytes*/) {
  ++srvadmin_double::the_double().counts["slapd_get_NT_local_drives"];
  if (state().drives.empty()) return nullptr;
  // One slot more than there are drives. calloc zeroes the array, so the spare slot is the null
  // that slapd_free_NT_local_drives() looks for.
  auto** drives = static_cast<char**>(std::calloc(state().drives.size() + 1, sizeof(char*)));
  if (drives == nullptr) return nullptr;
  for (size_t i = 0; i < state().drives.size(); ++i) drives[i] = strdup(state().drives[i].c_str());
  ++srvadmin_double::the_double().outstanding;
  return drives;
}

int slapd_free_NT_local_drives(char** drives) {
  SLAPD_ENTER("slapd_free_NT_local_drives");
  if (drives == nullptr) return SLAPD_NO_SUCH_ENTRY;
  // The strings go first, since the array is needed to find them. They came from strdup and the
  // array from calloc, so both are released with free and not delete.
  for (char** d = drives; *d != nullptr; ++d) std::free(*d);
  std::free(drives);
  --srvadmin_double::the_double().outstanding;
  return SLAPD_SUCCESS;
}

}  // extern "C"
