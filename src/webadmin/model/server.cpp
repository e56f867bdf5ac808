/*
 * Puts the srvadmin library behind one lazily created LDAServer object. Library calls mostly go
 * through call(), which hands their result code to LDAModel::checkResult, and library constants
 * are translated to and from the class's enumerations on the way. Settings such as ports and
 * limits are asked of the library at each call. The activity getters instead share one cached
 * snapshot, taken by the first getter that needs it and kept until refreshActivityMetrics() marks
 * it stale. The text of a failed start can be kept in a file under the server home, apart from the
 * object.
 */
#include "server.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "debug_model.h"
#include "home.h"
#include "message_text.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "user.h"
#include "web_trace.h"

namespace {

// The static is built at first use, so it does not depend on the start-up order of other files.
// Returning the owner by reference lets theServer() fill it and resetForTesting() empty it.
std::unique_ptr<LDAServer>& serverSingleton() {
  static std::unique_ptr<LDAServer> server;
  return server;
}

// Calls a srvadmin operation; a non-zero result goes to apiError.
template <typename Call>
void call(const char* name, Call&& operation) {
  // The operation runs once, while the arguments are evaluated, so variables its lambda captures
  // by reference are already filled when checkResult sees the code.
  LDAModel::checkResult(name, operation());
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. key_
// stands before secondText_ in both, so it is built before secondText is moved away: "cn=a" and
// number 7 give the key "cn=a7". Declaring key_ after secondText_ would build it from a moved-from
// string.
LDAConnection::LDAConnection(int number, std::string firstText, std::string secondText,
                             int firstCounter, int secondCounter, State state)
    : number_(number),
      firstText_(std::move(firstText)),
      key_(secondText + std::to_string(number)),
      secondText_(std::move(secondText)),
      firstCounter_(firstCounter),
      secondCounter_(secondCounter),
      state_(state) {}

// The singleton keeps ownership: callers must not delete the pointer.
LDAServer* LDAServer::theServer() {
  auto& server = serverSingleton();
  if (!server) server.reset(new LDAServer());
  return server.get();
}

// Pointers handed out by theServer() before this call dangle afterwards. The next theServer()
// builds a fresh object that has no snapshot.
void LDAServer::resetForTesting() { serverSingleton().reset(); }

// A state outside the three named ones counts as starting. restart() then leaves the server alone,
// because it acts only on running and stopped.
LDAServer::RunStatus LDAServer::runStatusOf(int libraryState) {
  switch (libraryState) {
    case SLAPD_STOPPED:
      return stopped;
    case SLAPD_STOPPING:
      return stopping;
    case SLAPD_RUNNING:
      return running;
    default:
      return starting;
  }
}

// An unlisted library value reads as pw_imask, so writing back what was read would store
// SLAPD_PW_IMASK in its place.
LDAServer::PW_Encryption LDAServer::encryptionOf(int libraryValue) {
  switch (libraryValue) {
    case SLAPD_PW_NONE:
      return pw_none;
    case SLAPD_PW_CRYPT:
      return pw_crypt;
    case SLAPD_PW_SHA:
      return pw_sha;
    default:
      return pw_imask;
  }
}

int LDAServer::libraryValueOf(PW_Encryption encryption) {
  switch (encryption) {
    case pw_none:
      return SLAPD_PW_NONE;
    case pw_crypt:
      return SLAPD_PW_CRYPT;
    case pw_sha:
      return SLAPD_PW_SHA;
    default:
      return SLAPD_PW_IMASK;
  }
}

// Unlisted values fall to the lenient version 3 mode, and libraryValueOf() maps that mode back to
// SLAPD_SCHEMA_V3_LENIENT.
LDAServer::schemaChecking LDAServer::schemaCheckingOf(int libraryValue) {
  switch (libraryValue) {
    case SLAPD_SCHEMA_NONE:
      return schema_none;
    case SLAPD_SCHEMA_V2:
      return schema_V2;
    case SLAPD_SCHEMA_V3:
      return schema_V3;
    default:
      return schema_V3_lenient;
  }
}

int LDAServer::libraryValueOf(schemaChecking checking) {
  switch (checking) {
    case schema_none:
      return SLAPD_SCHEMA_NONE;
    case schema_V2:
      return SLAPD_SCHEMA_V2;
    case schema_V3:
      return SLAPD_SCHEMA_V3;
    default:
      return SLAPD_SCHEMA_V3_LENIENT;
  }
}

LDAServer::RunStatus LDAServer::runStatus() {
  webtrace::Scope scope("LDAServer::runStatus()");
  // Action 0 means no simulation and goes on to the library. Actions 3 and 4 pretend a state, and
  // another number reports stopped without asking the library.
  switch (DebugModel::action("LDAServer::isRunning")) {
    case 0:
      break;
    case 3:
      return starting;
    case 4:
      return running;
    default:
      return stopped;  // no result: the neutral value
  }
  int state = SLAPD_STOPPED;
  call("slapd_run_state", [&] { return slapd_run_state(&state); });
  return runStatusOf(state);
}

// Starting and stopping both give false here; callers that must tell them apart need runStatus().
bool LDAServer::isRunning() { return runStatus() == running; }

void LDAServer::start() {
  webtrace::Scope scope("LDAServer::start()");
  call("slapd_start", [] { return slapd_start(); });
}

void LDAServer::stop() {
  webtrace::Scope scope("LDAServer::stop()");
  call("slapd_stop", [] { return slapd_stop(); });
}

void LDAServer::restart() {
  webtrace::Scope scope("LDAServer::restart()");
  RunStatus status = runStatus();
  if (status == running) {
    stop();
    // The condition polls first and sleeps only when the server is not yet stopped, with at most
    // ten polls. A server seen stopped on the third poll has cost two sleeps, 200 ms.
    for (int tries = 0; tries < 10 && (status = runStatus()) != stopped; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // This tests the last status polled, not a fresh query. A server that was stopped from the
  // outset skips the block above and is simply started.
  if (status == stopped) start();
}

namespace {

// A text the server administration library copies into a buffer; empty when it has none.
std::string libraryText(int (*answer)(char* buffer, size_t size)) {
  // A result other than SLAPD_SUCCESS gives an empty text instead of an error, unlike the
  // operations that go through call(). The text is taken up to its first zero byte.
  std::vector<char> buffer(8192, '\0');
  return answer(buffer.data(), buffer.size()) == SLAPD_SUCCESS ? std::string(buffer.data())
                                                               : std::string();
}

// slapd's words for a listener it could not open because another program holds the port.
bool saysPortTaken(const std::string& reason) {
  // On Linux 98 is EADDRINUSE, and the second pattern is the system's message for it. Either one
  // is enough.
  return reason.find("errno=98") != std::string::npos ||
         reason.find("Address already in use") != std::string::npos;
}

// The server's port that another program holds now: the secure one when only it is
// taken, else the LDAP port.
int takenPort() {
  int port = 0, secure = 0, security = SLAPD_SECURITY_NONE;
  slapd_get_portnum(&port);
  // The order of the tests matters: secure is filled by its getter before it is checked. With LDAP
  // port 389 and secure port 636, the answer is 636 when only 636 is taken, 389 when both are, and
  // 389 without checking any port when security is off.
  if (slapd_get_security(&security) == SLAPD_SUCCESS && security != SLAPD_SECURITY_NONE &&
      slapd_get_secure_portnum(&secure) == SLAPD_SUCCESS &&
      slapd_check_port(secure) == SLAPD_PORT_IN_USE && slapd_check_port(port) != SLAPD_PORT_IN_USE)
    return secure;
  return port;
}

// The three functions that write, read and delete the remembered failure all take the path from
// here, so they agree on one file.
std::string rememberedFailureFile() {
  return lda::installation_home(lda::HomeKey::server) + "/var/ldap/slapd/console-start.failure";
}

}  // namespace

std::string LDAServer::startFailure() {
  webtrace::Scope scope("LDAServer::startFailure()");
  const std::string reason = libraryText(slapd_start_failure);
  // Other reasons pass through unchanged. For a taken port the message gets the port number and
  // the original reason. The ports are checked at this moment, so the number reflects who holds
  // them now and not when the start failed.
  if (!saysPortTaken(reason)) return reason;
  return HTMLMessageText(335, "dirweb.cat", std::to_string(takenPort()), reason);
}

std::string LDAServer::startNotice() {
  webtrace::Scope scope("LDAServer::startNotice()");
  return libraryText(slapd_start_notice);
}

void LDAServer::rememberStartFailure(const std::string& reason) {
  try {
    // Mode 0600 lets only the file's owner read and write it.
    lda::write_file_atomically(rememberedFailureFile(), reason, 0600);
  } catch (const std::exception&) {
    // Best effort: the page said it once already.
  }
}

std::string LDAServer::rememberedStartFailure() {
  try {
    return lda::read_whole_file(rememberedFailureFile());
  } catch (const std::exception&) {
    // A file that cannot be read gives the same empty text as an empty one, so callers cannot tell
    // the cases apart.
    return std::string();
  }
}

// The result of unlink is ignored, so calling this when nothing is remembered has no effect.
void LDAServer::forgetStartFailure() { ::unlink(rememberedFailureFile().c_str()); }

LDAServer::PortUse LDAServer::portUse(int port) {
  webtrace::Scope scope("LDAServer::portUse(int)");
  const int rc = slapd_check_port(port);
  // These two codes are answers to the question, not failures, so they must be picked out before
  // call() would report them as errors.
  if (rc == SLAPD_PORT_IN_USE) return portInUse;
  if (rc == SLAPD_PORT_PRIVILEGED) return portPrivileged;
  // The lambda returns the code already obtained; the port is not probed a second time.
  call("slapd_check_port", [rc] { return rc; });
  return portUsable;
}

// The text comes from the message catalog, so the server is not asked and need not be running.
std::string LDAServer::getVersion() { return HTMLMessageText(54, "ldam.cat"); }

std::string LDAServer::getHostName() {
  webtrace::Scope scope("LDAServer::getHostName()");
  // Action 0 gives the real host name; the other actions return fixed names for the debug
  // simulation.
  switch (DebugModel::action("LDAServer::getHostName")) {
    case 0:
      return LDAWSA::getHostName();
    case 2:
      return "localhost";
    case 3:
      return debug_sample::kHostA;
    default:
      return debug_sample::kHostB;
  }
}

int LDAServer::getPortNumber() {
  webtrace::Scope scope("LDAServer::getPortNumber()");
  // In the debug simulation, actions other than 3 and 4 give port 0, which callers must be ready
  // to see.
  switch (DebugModel::action("LDAServer::getPortNumber")) {
    case 0:
      break;
    case 3:
      return debug_sample::kPortA;
    case 4:
      return debug_sample::kPortB;
    default:
      return 0;
  }
  int port = 0;
  call("slapd_get_portnum", [&] { return slapd_get_portnum(&port); });
  return port;
}

void LDAServer::setPortNumber(int port) {
  webtrace::Scope scope("LDAServer::setPortNumber(int)");
  call("slapd_set_portnum", [&] { return slapd_set_portnum(port); });
}

int LDAServer::getSearchTimeLimit() {
  int value = 0;
  call("slapd_get_time_limit", [&] { return slapd_get_time_limit(&value); });
  return value;
}

void LDAServer::setSearchTimeLimit(int seconds) {
  call("slapd_set_time_limit", [&] { return slapd_set_time_limit(seconds); });
}

int LDAServer::getSearchSizeLimit() {
  int value = 0;
  call("slapd_get_size_limit", [&] { return slapd_get_size_limit(&value); });
  return value;
}

void LDAServer::setSearchSizeLimit(int entries) {
  call("slapd_set_size_limit", [&] { return slapd_set_size_limit(entries); });
}

int LDAServer::getDbConnections() {
  int value = 0;
  // The count belongs to the RDBM backend; setDbConnections() names the same backend, so the pair
  // reads and writes one setting.
  call("slapd_db_get_dbconnections",
       [&] { return slapd_db_get_dbconnections(SLAPD_BACKEND_RDBM, &value); });
  return value;
}

void LDAServer::setDbConnections(int count) {
  call("slapd_db_set_dbconnections",
       [&] { return slapd_db_set_dbconnections(SLAPD_BACKEND_RDBM, count); });
}

LDAServer::PW_Encryption LDAServer::get_PW_Encryption() {
  int value = 0;
  call("slapd_get_pwencryption", [&] { return slapd_get_pwencryption(&value); });
  return encryptionOf(value);
}

void LDAServer::set_PW_Encryption(PW_Encryption encryption) {
  call("slapd_set_pwencryption",
       [&] { return slapd_set_pwencryption(libraryValueOf(encryption)); });
}

// The words returned here are the ones set_PW_string() accepts, so a value read can be passed back
// unchanged.
std::string LDAServer::get_PW_string() {
  switch (get_PW_Encryption()) {
    case pw_none:
      return "none";
    case pw_crypt:
      return "crypt";
    case pw_sha:
      return "sha";
    default:
      return "imask";
  }
}

// Text that matches no known word, the empty text included, is not refused but sets imask.
void LDAServer::set_PW_string(const std::string& text) {
  // Exact comparison: "SHA" is not "sha" and so means imask.
  PW_Encryption encryption = text == "sha"     ? pw_sha
                             : text == "crypt" ? pw_crypt
                             : text == "none"  ? pw_none
                                               : pw_imask;
  set_PW_Encryption(encryption);
}

LDAServer::schemaChecking LDAServer::get_schemaChecking() {
  int value = 0;
  call("slapd_get_schema_check", [&] { return slapd_get_schema_check(&value); });
  return schemaCheckingOf(value);
}

void LDAServer::set_schemaChecking(schemaChecking checking) {
  call("slapd_set_schema_check", [&] { return slapd_set_schema_check(libraryValueOf(checking)); });
}

std::string LDAServer::get_schema_string() {
  switch (get_schemaChecking()) {
    case schema_none:
      return "none";
    case schema_V2:
      return "V2";
    case schema_V3:
      return "V3";
    default:
      return "V3_lenient";
  }
}

void LDAServer::set_schema_string(const std::string& text) {
  // Case counts here too: "v2" is not "V2" and therefore selects the lenient mode, as the empty
  // text does.
  schemaChecking checking = text == "none" ? schema_none
                            : text == "V2" ? schema_V2
                            : text == "V3" ? schema_V3
                                           : schema_V3_lenient;
  set_schemaChecking(checking);
}

void LDAServer::setAdminDNPW(const std::string& dn, const std::string& password) {
  webtrace::Scope scope("LDAServer::setAdminDNPW(const IString&, const IString&)");
  // The old name must be read before the library call, because that call may replace it and its
  // sessions could then no longer be found.
  const std::string before = administratorDN();
  call("slapd_set_ssl_v2_ciphers", [&] {
    return slapd_set_ssl_v2_ciphers(SLAPD_BACKEND_RDBM, dn.c_str(), password.c_str(),
                                    slapd_credential_check(dn.c_str()));
  });
  // A changed password ends the sessions signed on with the old one.
  LDAUser::endSessionsOf(before);
  // A changed name has its own sessions to end. The comparison ignores case, so going from
  // "cn=admin" to "CN=Admin" counts as the same name and is not handled twice.
  if (upper_case(dn) != upper_case(before)) LDAUser::endSessionsOf(dn);
}

// ---- activity --------------------------------------------------------------------

namespace {
// Lets unique_ptr release the snapshot through the library that made it. unique_ptr does not call
// this for a null pointer.
struct SnapshotFree {
  void operator()(slapd_snapshot* snapshot) const { slapd_free_snapshot(snapshot); }
};
}  // namespace

// Works in two phases: first all library calls, then copying into the members. A failure in the
// first phase leaves the earlier figures and the snapshot flag as they were.
void LDAServer::snapshotActivity() {
  webtrace::Scope scope("LDAServer::snapshotActivity()");
  // A server that is starting or stopping is refused as well, before the library is asked for a
  // snapshot.
  if (!isRunning()) LDA_THROW(LDAPError(43), "LDAServer::snapshotActivity()");
  slapd_snapshot* raw = nullptr;
  call("slapd_snapshot_activity", [&] {
    return slapd_snapshot_activity(&raw, LDAModel::user().c_str(), LDAModel::password().c_str());
  });
  // Ownership is taken before the next calls, so an exception from one of them still frees the
  // snapshot.
  std::unique_ptr<slapd_snapshot, SnapshotFree> snapshot(raw);

  const slapd_current_activity* current = nullptr;
  const slapd_total_activity* total = nullptr;
  const slapd_connection* records = nullptr;
  int count = 0;
  call("slapd_current_act", [&] { return slapd_current_act(snapshot.get(), &current); });
  call("slapd_total_act", [&] { return slapd_total_act(snapshot.get(), &total); });
  call("slapd_conn_act", [&] { return slapd_conn_act(snapshot.get(), &count, &records); });

  // A null pointer becomes the empty text; building a std::string from null would be undefined
  // behaviour. The result is a copy, so the members do not depend on the snapshot after it is
  // freed.
  auto text = [](const char* value) { return value == nullptr ? std::string() : value; };
  currentTime_ = text(current->current_time);
  currentThreads_ = current->threads;
  currentConnections_ = current->connections;
  currentAllowedConnections_ = current->allowed_connections;
  threadsWaitingToWrite_ = current->threads_waiting_to_write;
  totalConnections_ = total->connections;
  totalOperationsInitiated_ = total->operations_initiated;
  totalOperationsCompleted_ = total->operations_completed;
  totalEntriesSent_ = total->entries_sent;
  startTime_ = text(total->start_time);
  // Without this, connections closed since the previous snapshot would stay in the map.
  connections_.clear();
  for (int i = 0; i < count; ++i) {
    const slapd_connection& r = records[i];
    std::string state = text(r.state);
    // Only the first letter decides, and it is case-sensitive: "read" and "r" both mean reading,
    // while "R" or an empty text means other.
    LDAConnection::State s = state.empty()     ? LDAConnection::other
                             : state[0] == 'r' ? LDAConnection::reading
                             : state[0] == 'w' ? LDAConnection::writing
                                               : LDAConnection::other;
    LDAConnection connection(r.number, text(r.peer), text(r.bound_dn), r.operations_initiated,
                             r.operations_completed, s);
    // The key is copied first because key() refers to a string inside the object that the next
    // line moves. Keys sort as text, so "cn=a10" comes before "cn=a9"; if a key occurs twice, the
    // later record replaces the earlier.
    std::string key = connection.key();
    connections_.insert_or_assign(key, std::move(connection));
  }
  // Set only once the members are filled. If the flag was 0 and something above threw, it stays 0
  // and the next getter tries again.
  snapshotTaken_ = 1;
  // The snapshot is freed by its owner on leaving, also when a call above failed.
  webtrace::write("slapd_free_snapshot");
}

// Only marks the figures as stale; they are replaced when a getter is next called. The singleton
// can outlive a request, so without this call a later request would see old figures.
void LDAServer::refreshActivityMetrics() { snapshotTaken_ = 0; }

// With no snapshot held, each getter below can throw what snapshotActivity() throws, for instance
// when the server is not running. With one held, they answer even after the server has stopped.
void LDAServer::ensureSnapshot() {
  if (snapshotTaken_ == 0) snapshotActivity();
}

// The reference points at the live map. The next snapshot clears and refills it, so references and
// iterators to its entries must not be kept across one.
const LDAServer::Connections& LDAServer::getConnections() {
  ensureSnapshot();
  return connections_;
}
// A later snapshot assigns to this same string; copy it to keep the earlier time.
const std::string& LDAServer::getCurrentTime() {
  ensureSnapshot();
  return currentTime_;
}
int LDAServer::getCurrentThreads() {
  ensureSnapshot();
  return currentThreads_;
}
int LDAServer::getCurrentNumberOfConnections() {
  ensureSnapshot();
  return currentConnections_;
}
int LDAServer::getCurrentAllowedConnections() {
  ensureSnapshot();
  return currentAllowedConnections_;
}
int LDAServer::getCurrentThreadsWaitingToWrite() {
  ensureSnapshot();
  return threadsWaitingToWrite_;
}
const std::string& LDAServer::getStartTime() {
  ensureSnapshot();
  return startTime_;
}
int LDAServer::getTotalConnections() {
  ensureSnapshot();
  return totalConnections_;
}
// Comes from the same snapshot as the completed count unless a refresh falls between the two
// calls, so the two can be compared.
int LDAServer::getTotalOperationsInitiated() {
  ensureSnapshot();
  return totalOperationsInitiated_;
}
int LDAServer::getTotalOperationsCompleted() {
  ensureSnapshot();
  return totalOperationsCompleted_;
}
int LDAServer::getTotalEntriesSent() {
  ensureSnapshot();
  return totalEntriesSent_;
}
