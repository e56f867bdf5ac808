/*
 * Serves the server administration pages: properties, live status, SSL and cipher settings, and
 * starting, stopping and restarting the server. Current settings are read from the server, SSL and
 * error-log singletons into members, and putEssentials copies those members into the page's
 * templates. On a submit, isValid compares the request's fields with the current values, stores
 * only what differs and reports through status_. It returns false after a successful save as well,
 * so its result does not tell success from refusal. The start, stop and restart handlers keep no
 * state between requests: the state last shown travels in the SvrStatus field and is compared with
 * the server's real state.
 */
#include "server_pages.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <thread>

#include "database.h"
#include "home.h"
#include "logs.h"
#include "message_text.h"
#include "registry.h"
#include "server.h"
#include "task_classes.h"
#include "user.h"

namespace {

// Message numbers count only within their catalog: this helper reads dirweb.cat and modelText
// reads ldam.cat, so a number must not be moved from one helper to the other.
HTMLMessageText dirwebText(unsigned number, const std::optional<std::string>& s1 = {},
                           const std::optional<std::string>& s2 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1, s2);
}

HTMLMessageText modelText(unsigned number) { return HTMLMessageText(number, "ldam.cat"); }

LDAStatus pageStatus(const std::string& pageId) { return LDAStatus(pageId, 0, "", "", ""); }

// The request field, or nullopt when the request does not carry it.
std::optional<std::string> fieldOf(const CGIEnvironment& request, const std::string& name) {
  // The list form of value() tells a missing field from one sent empty: missing gives nullopt,
  // empty gives an empty string. Callers rely on this to leave a setting alone when the form did
  // not carry it. Of a repeated field only the first value counts.
  std::vector<std::string> values;
  request.value(name, values);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Trims spaces and tabs only. Text made of nothing else becomes empty, which numberOf then
// refuses, so a blank field is never taken for zero.
std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Empty text is refused here because strtoul would turn it into 0. Testing every character also
// keeps out what strtoul would accept, such as leading blanks or a minus sign, which it wraps to a
// huge number.
bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Digits as a number no larger than limit; nullopt for anything else (no wrap-around).
std::optional<unsigned long> numberOf(const std::string& text, unsigned long limit) {
  if (!allDigits(text)) return std::nullopt;
  // strtoul sets errno on overflow but never clears it, so an old ERANGE would refuse a good
  // number. The errno test is needed beside the limit: an overflow returns ULONG_MAX, which passes
  // when the limit itself is ULONG_MAX, as for the secure port.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > limit) return std::nullopt;
  return value;
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> choices) {
  for (const char* choice : choices)
    if (text == choice) return true;
  return false;
}

// A value from the request, as escaped text of the page.
void addRequestValue(HTMLData& document, const std::string& name, const std::string& value) {
  const HTMLRequestText text(name, value);
  document.add(&text);
}

// The server's own reason why its last start failed, when its error log gives one; kept
// for the start page's later visits.
void addStartFailure(LDAStatus& status) {
  const std::string reason = LDAServer::theServer()->startFailure();
  // Without a reason from the server nothing is added to the page, and a reason remembered earlier
  // stays as it was.
  if (reason.empty()) return;
  status.add(dirwebText(231, reason), LDAStatus::error);
  LDAServer::rememberStartFailure(reason);
}

// Whether the server could listen on a port it is to be given; when not, the reason on
// the page.
bool portIsUsable(LDAStatus& status, int port) {
  // A refusal is both returned and added as an error, so a caller may ignore the result and test
  // the status severity later. Any answer other than in use or privileged counts as usable.
  switch (LDAServer::theServer()->portUse(port)) {
    case LDAServer::portInUse:
      status.add(dirwebText(270, std::to_string(port)), LDAStatus::error);
      return false;
    case LDAServer::portPrivileged:
      status.add(dirwebText(271, std::to_string(port)), LDAStatus::error);
      return false;
    default:
      return true;
  }
}

void refuseChoice(LDAStatus& status) { status.add(dirwebText(212), LDAStatus::error); }

// These words are shown on the page and also compared with the submitted field, so they must match
// the values the form sends. A level that is neither medium nor high reads as Low.
const char* levelText(LDAErrorLog::Level level) {
  switch (level) {
    case LDAErrorLog::medium:
      return "Medium";
    case LDAErrorLog::high:
      return "High";
    default:
      return "Low";
  }
}

// The result is kept as the page's current setting and compared with the submitted SvrSSLStatus.
// Changing a word here without changing the form would make an untouched form look like a change.
const char* securityText(LDASSL::Security security) {
  switch (security) {
    case LDASSL::SSL_off:
      return "SSL_OFF";
    case LDASSL::SSL_on:
      return "SSL_ON";
    default:
      return "SSL_ONLY";
  }
}

// The numbers 1 and 2 are the same ones setAuthType receives when the form is saved. Any other
// stored value shows as AuthNotFound, so a submitted No or Yes then counts as a change.
const char* authText(LDASSL::Authentication type) {
  switch (type) {
    case 1:
      return "No";
    case 2:
      return "Yes";
    default:
      return "AuthNotFound";
  }
}

// Ties a cipher to the value its check box submits and to the dirweb.cat message that describes
// it.
struct CipherName {
  LDASSL::V3Cipher cipher;
  const char* formValue;
  unsigned description;
};

// The order here is the order of the rows on the page. The table is searched by cipher and by form
// value, and the first match wins, so both columns must stay free of duplicates.
constexpr CipherName kCiphers[] = {
    {LDASSL::v3_0, "v3c_triple_des_sha_us", 206}, {LDASSL::v3_1, "v3c_des_sha_us", 201},
    {LDASSL::v3_2, "v3c_rc4_sha_us", 205},        {LDASSL::v3_3, "v3c_rc4_md5_us", 204},
    {LDASSL::v3_4, "v3c_rc2_md5_export", 202},    {LDASSL::v3_5, "v3c_rc4_md5_export", 203},
};

// The text of the build-number file's first line after its first ":", or nullopt when
// the file cannot be read or has no ":".
std::optional<std::string> buildNumber(const std::string& path, bool& opened) {
  // Whether the file opened is reported apart from the result, because a file without a colon also
  // gives nullopt but can still be linked. Everything after the first colon is returned unchanged:
  // "Build: 1234" gives " 1234" with its leading blank.
  std::ifstream file(path);
  opened = static_cast<bool>(file);
  if (!opened) return std::nullopt;
  std::string line;
  std::getline(file, line);
  const auto colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return line.substr(colon + 1);
}

// Another task that blocks the task, or "".
template <class Task>
std::string blockerOf() {
  // The blocker's id doubles as the answer: callers take an empty string to mean that the task is
  // free to run.
  Task task;
  return task.has_blocker() ? task.get_blocker_id() : std::string();
}

}  // namespace

// ---- shared base -------------------------------------------------------------------------

LDASvrManageCMDHD::LDASvrManageCMDHD(CGIEnvironment& request, const std::string& workArea,
                                     const std::string& workAreaTitle, const std::string& subTask,
                                     const std::string& subTaskTitle, const LDAStatus& status)
    : LDAManageCMDHD(request, status, "lda_ap.htm", workArea, workAreaTitle, subTask, subTaskTitle,
                     "ldatssvr.htm", "lda__ma.htm") {}

void LDASvrManageCMDHD::getEssentials() {
  LDAManageCMDHD::getEssentials();
  hostName_ = LDAServer::theServer()->getHostName();
  // With no cancel URL from the base, Cancel leads back to the action that opened this page, since
  // the query is built from the request's own Action.
  if (cancelURL_.empty()) cancelURL_ = "Action=" + request_.value("Action");
}

// ---- general properties ------------------------------------------------------------------

LDASvrPropGeneralCMDHD::LDASvrPropGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASvrManageCMDHD(request, "ldasprop.htm", "Properties", "ldaspr_g.htm", "General", status) {}

// The values loaded here are shown on the page and are also the baseline isValid compares with, so
// this must run before a submit is checked. The port is kept as text to be compared directly with
// what was typed.
void LDASvrPropGeneralCMDHD::getEssentials() {
  LDASvrManageCMDHD::getEssentials();
  LDAServer* server = LDAServer::theServer();
  version_ = server->getVersion();
  port_ = std::to_string(server->getPortNumber());
  pwEncryption_ = server->get_PW_string();
}

void LDASvrPropGeneralCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDASvrManageCMDHD::putEssentials(document, token);
  // Without a sub-task document there is nowhere to put the values; what the base has already
  // filled in stays.
  if (subTask_ == nullptr) return;
  addTextValue(*subTask_, "HostName", hostName_);
  addTextValue(*subTask_, "Port", port_);
  addTextValue(*subTask_, "Version", version_);
  addTextValue(*subTask_, "pwencryption", pwEncryption_);
  bool opened = false;
  const auto build = buildNumber(lda::installation_home() + "/web/readme/buildno.txt", opened);
  // Message 54 stands in for the build number both when the file cannot be opened and when its
  // first line has no colon.
  addTextValue(*subTask_, "Build", build.value_or(modelText(54)));
  if (opened) {
    addTextValue(*subTask_, "BuildnoTxt", "../readme/buildno.txt");
  } else {
    // Only a file that could not be opened leads here: the link then goes to the SupportURL
    // registry value, or to a fixed path when that value is not set.
    const auto site = registry::Registry::open_default().get_string(lda::kServerKey, "SupportURL");
    addTextValue(*subTask_, "BuildnoTxt", site.value_or("/ldap/readme/"));
  }
}

bool LDASvrPropGeneralCMDHD::isValid(LDADoc&, const std::string&) {
  LDAServer* server = LDAServer::theServer();
  // Both fields are checked before either is written: a refused one saves nothing.
  const std::string port = stripped(request_.value("Port"));
  const auto number = numberOf(port, 65535);
  bool newPort = false;
  if (!number || *number < 1) {
    status_.add(dirwebText(164, "1", "65535"), LDAStatus::error);
  } else if (port != port_) {
    // The plain and the secure port must differ, so this is tested before the server is asked
    // about the port. An unchanged port skips both tests, since the running server may itself be
    // holding it.
    if (static_cast<int>(*number) == LDASSL::theSSL()->getSecurePortNum()) {
      status_.add(dirwebText(170, std::to_string(*number)), LDAStatus::error);
    } else {
      newPort = portIsUsable(status_, static_cast<int>(*number));
    }
  }
  const auto encryption = fieldOf(request_, "pwencryption");
  const bool newEncryption = encryption && *encryption != pwEncryption_;
  // Only a changed encryption is held against the list. A stored value outside it therefore does
  // not stop an administrator from saving a new port.
  if (newEncryption && !isOneOf(*encryption, {"imask", "sha", "crypt", "none"}))
    refuseChoice(status_);
  // Each refusal above has raised the severity to error, so this one test covers both fields. It
  // must stay ahead of the two setters to keep the save all or nothing.
  if (status_.currentSeverity() == LDAStatus::error) return false;
  // The number may be dereferenced here because newPort becomes true only after it was parsed and
  // found to be from 1 to 65535.
  if (newPort) server->setPortNumber(static_cast<int>(*number));
  if (newEncryption) server->set_PW_string(*encryption);
  if (newPort || newEncryption) {
    // A warning that is already in the status is kept, and the message that the change was saved
    // is then left out.
    if (status_.currentSeverity() != LDAStatus::warning)
      status_.add(dirwebText(192), LDAStatus::information);
  } else {
    status_.add(dirwebText(112), LDAStatus::warning);
  }
  return false;
}

// ---- performance properties --------------------------------------------------------------

LDASvrPropPerformanceCMDHD::LDASvrPropPerformanceCMDHD(CGIEnvironment& request,
                                                       const LDAStatus& status)
    : LDASvrManageCMDHD(request, "ldasprop.htm", "Properties", "ldaspr_p.htm", "Performance",
                        status) {}

void LDASvrPropPerformanceCMDHD::getEssentials() {
  LDAManageCMDHD::getEssentials();
  LDAServer* server = LDAServer::theServer();
  sizeLimit_ = static_cast<unsigned>(server->getSearchSizeLimit());
  timeLimit_ = static_cast<unsigned>(server->getSearchTimeLimit());
  dbConnections_ = server->getDbConnections();
}

void LDASvrPropPerformanceCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDASvrManageCMDHD::putEssentials(document, token);
  if (subTask_ == nullptr) return;
  addTextValue(*subTask_, "SizeLimit", std::to_string(sizeLimit_));
  addTextValue(*subTask_, "TimeLimit", std::to_string(timeLimit_));
  // The spinner's constructor throws when the value lies outside its bounds, so a stored
  // connection count out of range makes the page fail here instead of showing a wrong selection.
  const LDADbConnectionsSpinner spinner(dbConnections_);
  subTask_->add(&spinner);
}

// Reads one search limit; kind forms both field names, so "Size" reads NoSizeLimit and SizeLimit.
// The result 0 stands for no limit, and the ticked box wins over whatever was typed beside it. A
// typed 0 gives the same result.
unsigned LDASvrPropPerformanceCMDHD::limitFromRequest(const std::string& kind, unsigned current,
                                                      unsigned bad) {
  if (request_.value("No" + kind + "Limit") == "Yes") return 0;
  const std::string typed = request_.value(kind + "Limit");
  // The cap is INT_MAX because the setters take an int: a larger number would change its value in
  // the cast made when it is saved.
  const auto number = numberOf(stripped(typed), INT_MAX);
  if (!number) {
    // The refusal is kept as well as added, because isValid may have to repeat it together with
    // the list of settings that were saved. If both limits are refused, the second replaces the
    // first here.
    refusal_ = dirwebText(bad, typed);
    status_.add(refusal_, LDAStatus::error);
    // Returning the current limit makes a refused field look unchanged, so isValid does not store
    // it but can still save the other settings.
    return current;
  }
  return static_cast<unsigned>(*number);
}

bool LDASvrPropPerformanceCMDHD::isValid(LDADoc&, const std::string&) {
  LDAServer* server = LDAServer::theServer();
  const unsigned size = limitFromRequest("Size", sizeLimit_, 167);
  const unsigned time = limitFromRequest("Time", timeLimit_, 168);
  // Starts from the current count, so a missing or refused field compares as unchanged further
  // down and the setter is not called.
  int connections = dbConnections_;
  if (const auto text = fieldOf(request_, "dbconnections")) {
    const auto number = numberOf(stripped(*text), LDADbConnectionsSpinner::kMaximum);
    if (!number || *number < LDADbConnectionsSpinner::kMinimum) {
      status_.add(dirwebText(29, std::to_string(LDADbConnectionsSpinner::kMinimum),
                             std::to_string(LDADbConnectionsSpinner::kMaximum)),
                  LDAStatus::error);
    } else {
      connections = static_cast<int>(*number);
    }
  }
  std::string saved;  // what was saved, named for a message that also refuses something
  // Builds the list a partial save shows: after the connections and the size limit are stored,
  // saved holds "the database connections, the search size limit". An empty list also serves as
  // the sign that nothing changed.
  auto save = [&saved](const char* name) {
    saved += (saved.empty() ? "" : ", ") + std::string(name);
  };
  if (connections != dbConnections_) {
    server->setDbConnections(connections);
    save("the database connections");
  }
  if (size != sizeLimit_) {
    server->setSearchSizeLimit(static_cast<int>(size));
    save("the search size limit");
  }
  if (time != timeLimit_) {
    server->setSearchTimeLimit(static_cast<int>(time));
    save("the search time limit");
  }
  const bool changed = !saved.empty();
  // An error here does not undo the settings stored above. With a size limit of "abc" and a time
  // limit changed to 60, the time limit is already saved, and the combined message names both
  // facts.
  if (status_.currentSeverity() == LDAStatus::error) {
    // The status block shows one message: a partial save says both what it refused and
    // what it saved.
    if (changed && !refusal_.empty())
      status_.add(refusal_ + " " + std::string(dirwebText(232, saved)), LDAStatus::error);
    return false;
  }
  // A changed connection count gets the confirmation that savedButNotServed builds around message
  // 169; when only the limits changed, message 169 is shown by itself.
  if (changed && connections != dbConnections_) {
    status_.add(savedButNotServed(dirwebText(169), 281), LDAStatus::information);
  } else if (changed) {
    status_.add(dirwebText(169), LDAStatus::information);
  } else {
    status_.add(dirwebText(112), LDAStatus::warning);
  }
  return false;
}

// ---- error-log properties ----------------------------------------------------------------

LDASvrPropLoggingCMDHD::LDASvrPropLoggingCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASvrManageCMDHD(request, "ldasprop.htm", "Properties", "ldaspr_l.htm", "Logging", status) {
  otherTaskSelectionsTemplate_ = "ldatelog.htm";
}

void LDASvrPropLoggingCMDHD::prompt() {
  LDAErrorLog* log = LDAErrorLog::theErrorLog();
  path_ = log->getPath();
  try {
    level_ = levelText(log->getLevel());
  } catch (const IInvalidParameter&) {
    level_ = "Low";
  }
}

void LDASvrPropLoggingCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDASvrManageCMDHD::putEssentials(document, token);
  if (subTask_ == nullptr) return;
  addTextValue(*subTask_, "ELogLevel", level_);
  addTextValue(*subTask_, "ELogPath", path_);
}

bool LDASvrPropLoggingCMDHD::isValid(LDADoc&, const std::string&) {
  // Loads the stored path and level again, so the comparisons below run against what the log has
  // now and do not depend on an earlier prompt.
  prompt();
  LDAErrorLog* log = LDAErrorLog::theErrorLog();
  const std::string path = request_.value("ELogPath");
  if (path.empty()) {
    status_.add(dirwebText(163), LDAStatus::error);
    return false;
  }
  // A path equal to the stored one is not checked again, so a path set by other means does not
  // block a change of the level alone.
  const bool pathChanged = path != path_;
  // Checked before anything is stored: slapd writes there, and the log view shows and
  // clears it.
  if (pathChanged && !LDALog::isAllowedPath(path, lda::model::LogKind::error)) {
    status_.add(dirwebText(242, path), LDAStatus::error);
    return false;
  }
  if (pathChanged) {
    log->setPath(path);
    status_.add(dirwebText(160), LDAStatus::information);
  }
  bool levelChanged = false;
  const auto level = fieldOf(request_, "ELogLevel");
  if (level && *level != level_) {
    if (*level == "Low" || *level == "Medium" || *level == "High") {
      // The test just above lets only the three known words through, so the last branch can only
      // mean High.
      log->setLevel(*level == "Low"      ? LDAErrorLog::low
                    : *level == "Medium" ? LDAErrorLog::medium
                                         : LDAErrorLog::high);
      status_.add(dirwebText(162), LDAStatus::information);
      levelChanged = true;
    } else {
      refuseChoice(status_);
      return false;
    }
  }
  if (pathChanged && levelChanged) status_.add(dirwebText(161), LDAStatus::information);
  if (!pathChanged && !levelChanged) status_.add(dirwebText(112), LDAStatus::warning);
  return false;
}

// ---- status --------------------------------------------------------------------------------

LDASvrStatGeneralCMDHD::LDASvrStatGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASvrManageCMDHD(request, "ldasstat.htm", "Status", "", "", status) {
  otherTaskSelectionsTemplate_ = "ldatstat.htm";
}

void LDASvrStatGeneralCMDHD::prompt() {
  LDAServer* server = LDAServer::theServer();
  if (!server->isRunning()) {
    // The counters are not asked for when the server is down. Their members stay unfilled, and
    // putEssentials writes only RunStatus for any state but ON.
    runStatus_ = "OFF";
    return;
  }
  // Casting to unsigned keeps a counter that has passed INT_MAX readable: with 32-bit integers,
  // -2147483648 prints as 2147483648 instead of a negative count.
  const auto count = [](int value) { return std::to_string(static_cast<unsigned>(value)); };
  currentTime_ = server->getCurrentTime();
  startTime_ = server->getStartTime();
  currentThreads_ = count(server->getCurrentThreads());
  threadsOnWrite_ = count(server->getCurrentThreadsWaitingToWrite());
  connections_ = count(server->getCurrentNumberOfConnections());
  totalConnections_ = count(server->getTotalConnections());
  operationsInitiated_ = count(server->getTotalOperationsInitiated());
  operationsCompleted_ = count(server->getTotalOperationsCompleted());
  entriesSent_ = count(server->getTotalEntriesSent());
  // Set last on purpose of order: if one of the queries above throws, this line is not reached and
  // the state does not claim a full set of values.
  runStatus_ = "ON";
}

void LDASvrStatGeneralCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDASvrManageCMDHD::putEssentials(document, token);
  if (workArea_ == nullptr) return;
  addTextValue(*workArea_, "RunStatus", runStatus_);
  if (runStatus_ != "ON") return;
  const std::pair<const char*, const std::string*> values[] = {
      {"CurrTime", &currentTime_},
      {"StartTime", &startTime_},
      {"CurrThreads", &currentThreads_},
      {"ThreadsOnWrite", &threadsOnWrite_},
      {"NumOfCon", &connections_},
      {"TotCon", &totalConnections_},
      {"NumOfOperInit", &operationsInitiated_},
      {"NumOfOper", &operationsCompleted_},
      {"NumOfEnt", &entriesSent_},
  };
  for (const auto& [name, value] : values) addTextValue(*workArea_, name, *value);
}

// ---- SSL general ---------------------------------------------------------------------------

const std::string LDASecSSLGeneralCMDHD::_dummy_Password = "*****";

LDASecSSLGeneralCMDHD::LDASecSSLGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASvrManageCMDHD(request, "ldassl.htm", "SvrSSL", "ldaslg.htm", "SvrSSLGeneral", status) {
  otherTaskSelectionsTemplate_ = "ldatssl.htm";
}

void LDASecSSLGeneralCMDHD::getEssentials() {
  LDAManageCMDHD::getEssentials();
  LDASSL* ssl = LDASSL::theSSL();
  // When the V3 ciphers are not supported, the page turns into a plain message page and no SSL
  // setting is read. The other methods test supported_ first, because the setting members are then
  // unfilled.
  supported_ = ssl->V3CiphersSupported() != 0;
  if (!supported_) {
    workAreaTemplate_ = "lda_msg.htm";
    subTaskTemplate_.clear();
    return;
  }
  sslStatus_ = securityText(ssl->getSecurity());
  securePort_ = std::to_string(ssl->getSecurePortNum());
  clientAuth_ = authText(ssl->getAuthType());
  kdbFilename_ = ssl->get_Kdb_Filename();
  kdbLabel_ = ssl->get_Kdb_Label();
  kdbPassword_ = ssl->get_Kdb_Password();
}

void LDASecSSLGeneralCMDHD::prompt() {
  // The key database matters only when SSL is in use, and an error already in the status is not to
  // be followed by a lesser warning.
  if (!supported_ || status_.currentSeverity() == LDAStatus::error || sslStatus_ == "SSL_OFF")
    return;
  // The file is tested first, since asking about a stashed password makes sense only for a file
  // that exists. An empty stored password is acceptable when it is stashed.
  if (!LDASSL::kdb_File_Exists(kdbFilename_)) {
    status_.add(modelText(35), LDAStatus::warning);
  } else if (kdbPassword_.empty() && !LDASSL::kdb_Password_Is_Stashed(kdbFilename_)) {
    status_.add(dirwebText(139), LDAStatus::warning);
  }
}

void LDASecSSLGeneralCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDASvrManageCMDHD::putEssentials(document, token);
  if (!supported_) {
    if (workArea_) addTextValue(*workArea_, "Message", dirwebText(140));
    return;
  }
  if (subTask_ == nullptr) return;
  addTextValue(*subTask_, "SvrSSLStatus", sslStatus_);
  addTextValue(*subTask_, "SvrSSLClientAuth", clientAuth_);
  addTextValue(*subTask_, "SSLSecurePort", securePort_);
  addTextValue(*subTask_, "kdb_Filename", kdbFilename_);
  addTextValue(*subTask_, "kdb_Label", kdbLabel_);
  // The stored password never goes into the page. Asterisks show that one is set, and isValid
  // takes the same asterisks coming back to mean that it stays. With no stored password the two
  // fields are given no value.
  if (!kdbPassword_.empty()) {
    addTextValue(*subTask_, "kdb_Password_1", _dummy_Password);
    addTextValue(*subTask_, "kdb_Password_2", _dummy_Password);
  }
}

// The settings the submission would leave, checked as the server's start checks them:
// one it cannot start with is refused whole, before anything is saved.
bool LDASecSSLGeneralCMDHD::startsWithSubmitted() {
  // Gives the value a setting would have after the save: the submitted one, or the current one
  // when the form did not carry the field.
  auto submitted = [this](const char* field, const std::string& current) {
    return fieldOf(request_, field).value_or(current);
  };
  const std::string security = submitted("SvrSSLStatus", sslStatus_);
  // With SSL off the server starts without a key database, so the other fields are not checked for
  // it.
  if (security == "SSL_OFF") return true;
  const std::string shown = kdbPassword_.empty() ? std::string() : _dummy_Password;
  const std::string first = submitted("kdb_Password_1", shown);
  const std::string second = submitted("kdb_Password_2", shown);
  // Picks the password the save would leave. Asterisks sent back unchanged give the stored one,
  // and two equal new entries give the new one. Two different entries also give the stored one
  // here; isValid reports that mismatch afterwards with message 115.
  const std::string password = first != shown && first == second ? first : kdbPassword_;
  // Words outside the known choices are not refused at this point: anything but SSL_ON is checked
  // as SSL only, and anything but No as authentication type 2. isValid refuses such words itself
  // before it saves.
  const std::string problem = LDASSL::startProblem(
      security == "SSL_ON" ? LDASSL::SSL_on : LDASSL::SSL_only,
      submitted("kdb_Filename", kdbFilename_), submitted("kdb_Label", kdbLabel_), password,
      submitted("SvrSSLClientAuth", clientAuth_) == "No" ? 1 : 2);
  if (problem.empty()) return true;
  status_.add(dirwebText(230, problem), LDAStatus::error);
  return false;
}

bool LDASecSSLGeneralCMDHD::isValid(LDADoc&, const std::string&) {
  if (!supported_) return false;
  if (!startsWithSubmitted()) return false;
  LDASSL* ssl = LDASSL::theSSL();
  // Every field is checked before anything is written: a refused one saves nothing.
  const auto security = fieldOf(request_, "SvrSSLStatus");
  const bool newSecurity = security && *security != sslStatus_;
  if (newSecurity && !isOneOf(*security, {"SSL_OFF", "SSL_ON", "SSL_ONLY"})) refuseChoice(status_);
  const auto auth = fieldOf(request_, "SvrSSLClientAuth");
  const bool newAuth = auth && *auth != clientAuth_;
  if (newAuth && !isOneOf(*auth, {"No", "Yes"})) refuseChoice(status_);
  const auto first = fieldOf(request_, "kdb_Password_1");
  const auto second = fieldOf(request_, "kdb_Password_2");
  // Must be the same text putEssentials wrote into the password fields. A first field that still
  // equals it means the password was not touched, so it is neither compared with the second field
  // nor stored.
  const std::string shown = kdbPassword_.empty() ? std::string() : _dummy_Password;
  const bool newPassword = (first || second) && first.value_or("") != shown;
  if (newPassword && second.value_or("") != first.value_or(""))
    status_.add(dirwebText(115), LDAStatus::error);
  const std::string port = stripped(request_.value("SSLSecurePort"));
  std::optional<int> newPort;
  if (port != securePort_) {
    // No real limit is set here, so that the two kinds of bad input get different messages:
    // "70000" parses and is refused as out of range with 164, while "12a" is no number and gets
    // 165. A number too large for unsigned long counts as the second kind.
    const auto number = numberOf(port, ULONG_MAX);
    if (!number) {
      // This message is added only when no earlier field was refused, so it does not join an error
      // that is already there.
      if (status_.currentSeverity() != LDAStatus::error)
        status_.add(dirwebText(165, "1", "65535"), LDAStatus::error);
    } else if (*number < 1 || *number > 65535) {
      status_.add(dirwebText(164, "1", "65535"), LDAStatus::error);
    } else if (static_cast<int>(*number) == LDAServer::theServer()->getPortNumber()) {
      status_.add(dirwebText(170, std::to_string(*number)), LDAStatus::error);
    } else if (portIsUsable(status_, static_cast<int>(*number))) {
      // Set only after the port passed the range, differs from the server's plain port and can be
      // listened on. The save below needs no further test.
      newPort = static_cast<int>(*number);
    }
  } else if (newSecurity && sslStatus_ == "SSL_OFF") {
    // SSL turned on: the secure port kept from before is listened on from the next start.
    portIsUsable(status_, ssl->getSecurePortNum());
  }
  // Nothing has been written up to here and nothing is refused after it. A new check belongs above
  // this line, or a refused form would be partly saved.
  if (status_.currentSeverity() == LDAStatus::error) return false;

  bool changed = false;
  const auto file = fieldOf(request_, "kdb_Filename");
  if (file && *file != kdbFilename_) {
    ssl->set_Kdb_Filename(*file);
    changed = true;
  }
  if (newSecurity) {
    // Unknown words were refused before the save began, so what is neither SSL_ON nor SSL_OFF here
    // can only be SSL_ONLY.
    ssl->setSecurity(*security == "SSL_ON"    ? LDASSL::SSL_on
                     : *security == "SSL_OFF" ? LDASSL::SSL_off
                                              : LDASSL::SSL_only);
    changed = true;
  }
  if (newAuth) {
    ssl->setAuthType(*auth == "No" ? 1 : 2);
    changed = true;
  }
  const auto label = fieldOf(request_, "kdb_Label");
  if (label && *label != kdbLabel_) {
    ssl->set_Kdb_Label(*label);
    changed = true;
  }
  if (newPassword) {
    ssl->set_Kdb_Password(*first);
    changed = true;
  }
  if (newPort) {
    ssl->setSecurePortNum(*newPort);
    changed = true;
  }
  // One message answers the whole form, however many settings changed; a form sent back untouched
  // gets the warning that nothing changed.
  status_.add(changed ? dirwebText(192) : dirwebText(112),
              changed ? LDAStatus::information : LDAStatus::warning);
  return false;
}

// ---- SSL V3 ciphers ------------------------------------------------------------------------

LDAV3CipherRow::LDAV3CipherRow(const std::string& formValue, bool checked, std::string description)
    : HTMLContainerObject(formValue),
      checkBox("SSLV3Selected", HTMLInput::checkbox, "SSLV3Selected", formValue, "",
               checked ? 1 : 0),
      description(std::move(description)) {}

LDASecSSLV3CMDHD::LDASecSSLV3CMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASvrManageCMDHD(request, "ldassl.htm", "SvrSSL", "ldaslv3.htm", "SvrSSLV3", status) {
  otherTaskSelectionsTemplate_ = "ldatssl.htm";
}

LDASecSSLV3CMDHD::~LDASecSSLV3CMDHD() = default;

std::string LDASecSSLV3CMDHD::v3EnumToStr(LDASSL::V3Cipher cipher) {
  for (const CipherName& name : kCiphers)
    if (name.cipher == cipher) return name.formValue;
  // Reached only for a cipher without a row in kCiphers, so a cipher added to the enumeration
  // needs a row there too.
  LDA_THROW(IInvalidParameter("V3Security"), "LDASecSSLV3CMDHD::v3EnumToStr");
}

// The reverse of v3EnumToStr. A form value without a row in kCiphers throws instead of being
// skipped, so an unknown cipher ends the request before any selection is stored.
LDASSL::V3Cipher LDASecSSLV3CMDHD::stringToV3Enum(const std::string& text) {
  for (const CipherName& name : kCiphers)
    if (text == name.formValue) return name.cipher;
  LDA_THROW(IInvalidParameter("V3Security"), "LDASecSSLV3CMDHD::stringToV3Enum");
}

void LDASecSSLV3CMDHD::prompt() {
  LDASSL* ssl = LDASSL::theSSL();
  LDASSL::V3CipherSet enabled, supported;
  // Two sets are needed: the supported one decides which rows appear, the enabled one which of
  // them are ticked.
  ssl->getV3Ciphers(enabled);
  ssl->getV3SupportedCiphers(supported);
  cipherTable_ = std::make_unique<HTMLContainer>("V3CipherTable", "name",
                                                 HTMLContainer::noSelection, 0, nullptr, 0, 0, 1);
  cipherTable_->addColumn(HTMLContainer::elementMember,
                          HTMLContainer::elementOf<LDAV3CipherRow>(&LDAV3CipherRow::checkBox), "",
                          HTMLTableData::noVAlign, HTMLTableData::left);
  cipherTable_->addColumn(HTMLContainer::textMember,
                          HTMLContainer::textOf<LDAV3CipherRow>(&LDAV3CipherRow::description), "",
                          HTMLTableData::noVAlign, HTMLTableData::left);
  // Walking kCiphers instead of the supported set keeps the rows in a fixed order and leaves out a
  // cipher that has no description.
  for (const CipherName& name : kCiphers) {
    if (supported.count(name.cipher) == 0) continue;
    const LDAV3CipherRow row(name.formValue, enabled.count(name.cipher) != 0,
                             dirwebText(name.description));
    cipherTable_->addObject(&row);
  }
}

void LDASecSSLV3CMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDASvrManageCMDHD::putEssentials(document, token);
  // The table exists only after prompt has run; without it the page is written with no cipher
  // list.
  if (subTask_ && cipherTable_) subTask_->add(cipherTable_.get());
}

bool LDASecSSLV3CMDHD::isValid(LDADoc&, const std::string&) {
  std::vector<std::string> values;
  // All check boxes share this name, and a browser sends one value for each ticked box and nothing
  // for the others. An empty list therefore means that every cipher was cleared, which is refused:
  // at least one must stay selected.
  request_.value("SSLV3Selected", values);
  if (values.empty()) {
    status_.add(dirwebText(142), LDAStatus::error);
    return false;
  }
  LDASSL::V3CipherSet chosen, enabled;
  // Collecting into a set drops repeated values and makes the comparison below depend on which
  // ciphers were chosen, not on the order they were sent in. The conversion throws on an unknown
  // value, before anything is stored.
  for (const std::string& value : values) chosen.insert(stringToV3Enum(value));
  LDASSL::theSSL()->getV3Ciphers(enabled);
  if (chosen == enabled) {
    status_.add(dirwebText(138), LDAStatus::warning);
  } else {
    LDASSL::theSSL()->setV3Ciphers(chosen);
    status_.add(dirwebText(141), LDAStatus::information);
  }
  return false;
}

// ---- database connections spinner ----------------------------------------------------------

LDADbConnectionsSpinner::LDADbConnectionsSpinner(int value)
    : HTMLSelect("DbConnectionsSpinner", "dbconnections", 1, false), value_(value) {
  // Refused because out() marks the option equal to the value: a value outside the range would
  // match no option, and the browser would fall back to a choice of its own.
  if (value < kMinimum || value > kMaximum) {
    LDA_THROW(
        IInvalidParameter("The database connections " + std::to_string(value) + " are not within " +
                          std::to_string(kMinimum) + " to " + std::to_string(kMaximum) + "."),
        "LDADbConnectionsSpinner::LDADbConnectionsSpinner(int)");
  }
}

void LDADbConnectionsSpinner::out(std::ostream& os) {
  os << beginString() << '\n';
  // Both ends are included. The option's value is the bare number, which isValid later parses as
  // digits; the blanks are only in the visible label.
  for (int n = minimum_; n <= maximum_; ++n) {
    const std::string number = std::to_string(n);
    os << "<OPTION" << (n == value_ ? " SELECTED" : "") << " VALUE=\"" << number << "\">&nbsp;"
       << number << "&nbsp;&nbsp;</OPTION>\n";
  }
  os << endString();
}

// ---- restart confirmation ------------------------------------------------------------------

LDASvrRestartInitCMDHD::LDASvrRestartInitCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDAManageCMDHD(request, status, "", "ldasrini.htm", "", "", "", "ldatstat.htm",
                     "ldasrmt.htm") {}

void LDASvrRestartInitCMDHD::command(LDADoc& document, const std::string& token) {
  // An unconfigured server is answered first and through buildDoc directly, bypassing the base
  // command, because there is nothing to restart.
  if (!LDADatabase::theDatabase()->configured()) {
    workAreaTemplate_ = "lda_err.htm";
    subTaskTemplate_.clear();
    taskSelectionsTemplate_.clear();
    status_.add(dirwebText(46), LDAStatus::warning);
    buildDoc(document, token);
    return;
  }
  const LDAServer::RunStatus state = LDAServer::theServer()->runStatus();
  // The blocker is asked for only when the server is at rest or running. While it is starting or
  // stopping, the request goes on to the base command unblocked.
  if (state == LDAServer::stopped || state == LDAServer::running) {
    blockerId_ = blockerOf<LDA_Restart_Server_Task>();
    if (!blockerId_.empty()) {
      blocked_ = 1;
      status_.SetTitle(dirwebText(172));
    }
  }
  if (blocked_) {
    // The blocked page replaces the confirmation; putEssentials then fills in the id of the task
    // that stands in the way.
    workAreaTemplate_ = "TaskBlocked.htm";
    status_.add(dirwebText(110), LDAStatus::warning);
    buildDoc(document, token);
    return;
  }
  LDAManageCMDHD::command(document, token);
}

void LDASvrRestartInitCMDHD::prompt() {
  status_.SetTitle(dirwebText(172));
  status_.add(dirwebText(173), LDAStatus::warning);
}

void LDASvrRestartInitCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDAManageCMDHD::putEssentials(document, token);
  if (blocked_ && workArea_) addTextValue(*workArea_, "BlockedBy", blockerId_);
}

// ---- start and stop ------------------------------------------------------------------------

namespace {

// The text is sent out as SvrStatus and read back by stateOf, so a new text needs a matching case
// there.
struct StateRow {
  const char* text;
  unsigned message;
  LDAStatus::Severity severity;
};

// Indexed directly with a State value, so the rows must stay in the order of that enumeration. The
// value none has no row and must be ruled out before the lookup.
constexpr StateRow kStates[] = {
    {"STOPPED", 128, LDAStatus::warning},        {"STOPPING", 130, LDAStatus::warning},
    {"STARTING", 129, LDAStatus::warning},       {"STARTED", 127, LDAStatus::information},
    {"HASSTARTED", 177, LDAStatus::information}, {"HASSTOPPED", 176, LDAStatus::information},
};

}  // namespace

LDASvrStartStopCMDHD::LDASvrStartStopCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDAManageCMDHD(request, status, "", "ldasrunp.htm", "StartStop", "", "", "ldatstat.htm",
                     "ldasrssh.htm") {}

// The two HAS words stand for a change that has just finished and fold into the settled state, so
// they are shown once. An empty or unknown word gives none, for which isValid neither starts nor
// stops the server.
LDASvrStartStopCMDHD::State LDASvrStartStopCMDHD::stateOf(const std::string& shown) {
  if (shown == "STOPPING") return stopping;
  if (shown == "STARTING") return starting;
  if (shown == "STOPPED" || shown == "HASSTOPPED") return stopped;
  if (shown == "STARTED" || shown == "HASSTARTED") return started;
  return none;
}

void LDASvrStartStopCMDHD::command(LDADoc& document, const std::string& token) {
  if (!LDADatabase::theDatabase()->configured()) {
    workAreaTemplate_ = "lda_err.htm";
    subTaskTemplate_.clear();
    taskSelectionsTemplate_.clear();
    status_.add(dirwebText(46), LDAStatus::warning);
    buildDoc(document, token);
    return;
  }
  const LDAServer::RunStatus state = LDAServer::theServer()->runStatus();
  // Only the task the button would carry out is asked about: starting when the server is stopped,
  // stopping when it runs. During a change of state there is no such task, so the page is not
  // blocked.
  if (state == LDAServer::stopped) {
    blockerId_ = blockerOf<LDA_Start_Server_Task>();
    if (!blockerId_.empty()) status_.SetTitle(dirwebText(175));
  } else if (state == LDAServer::running) {
    blockerId_ = blockerOf<LDA_Stop_Server_Task>();
    if (!blockerId_.empty()) status_.SetTitle(dirwebText(174));
  }
  blocked_ = blockerId_.empty() ? 0 : 1;
  if (blocked_) {
    workAreaTemplate_ = "TaskBlocked.htm";
    status_.add(dirwebText(110), LDAStatus::warning);
    buildDoc(document, token);
    return;
  }
  LDAManageCMDHD::command(document, token);
}

void LDASvrStartStopCMDHD::getEssentials() {
  LDAManageCMDHD::getEssentials();
  timer_ = request_.value("Timer");
  shownStatus_ = request_.value("SvrStatus");
  isAdmin_ = LDAUser::theUser()->hasAdminAuthority() ? 1 : 0;
  // Must come before the switch, which combines the state shown last time with the present one.
  previous_ = stateOf(shownStatus_);
  switch (LDAServer::theServer()->runStatus()) {
    case LDAServer::stopped:
      // A stop that was under way and is now complete is announced once. The page showed STOPPING
      // and the server is stopped, so this page says HASSTOPPED with message 176; the next request
      // brings HASSTOPPED back, which reads as stopped, and gets STOPPED with 128.
      display_ = previous_ == stopping ? hasStopped : stopped;
      status_.SetTitle(dirwebText(175));
      break;
    case LDAServer::stopping:
      display_ = stopping;
      status_.SetTitle(dirwebText(174));
      break;
    case LDAServer::running:
      // The same announcement for a start: STARTING before and running now gives HASSTARTED with
      // message 177, and the visit after that gives STARTED with 127.
      display_ = previous_ == starting ? hasStarted : started;
      status_.SetTitle(dirwebText(174));
      break;
    case LDAServer::starting:
      display_ = starting;
      status_.SetTitle(dirwebText(175));
      break;
  }
}

void LDASvrStartStopCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDAManageCMDHD::putEssentials(document, token);
  if (workArea_ == nullptr) return;
  if (blocked_) addTextValue(*workArea_, "BlockedBy", blockerId_);
  if (display_ != none) {
    const StateRow& row = kStates[display_];
    // Replaces the word that came with the request by the present state. It goes into the page
    // below, and the next request returns it as the previous state.
    shownStatus_ = row.text;
    status_.add(dirwebText(row.message), row.severity);
  }
  // Entries the last start refused stay unserved until the administrator imports them;
  // the block shows one message, and why a start failed goes above this.
  if (const std::string notice = LDAServer::theServer()->startNotice(); !notice.empty())
    status_.add(notice, LDAStatus::warning);
  if (restartFailure_) status_.add(*restartFailure_);
  // A start counts as failed in three cases: start() threw, the restart handed over its exception,
  // or the last page said the server was starting and it is now stopped. Only then is the server
  // asked for a new reason; a server that is simply stopped shows the remembered one.
  if (startFailed_ || restartFailure_ || (display_ == stopped && previous_ == starting)) {
    addStartFailure(status_);
  } else if (display_ == stopped) {
    // A later visit still says why the server is down.
    const std::string reason = LDAServer::rememberedStartFailure();
    if (!reason.empty()) status_.add(dirwebText(231, reason), LDAStatus::error);
  } else if (display_ == started || display_ == hasStarted) {
    // A server that is up has outlived its last failure, so a later stop does not bring the old
    // reason back.
    LDAServer::forgetStartFailure();
  }
  addRequestValue(*workArea_, "Timer", timer_);
  addRequestValue(*workArea_, "SvrStatus", shownStatus_);
  addTextValue(*workArea_, "isAdmin", isAdmin_ ? "Yes" : "No");
  // While the server changes state the frame asks again by itself, carrying what it showed.
  const bool changing = display_ == starting || display_ == stopping;
  addTextValue(*frame_, "AutoRefresh", changing ? "Yes" : "No");
  if (changing) {
    std::string timer = timer_;
    // Carrying the state on lets the next request notice the end of the change: a query with
    // SvrStatus=STARTING that finds the server running shows HASSTARTED. The timer is encoded
    // because it came from the request and could otherwise break up the query.
    addTextValue(*frame_, "RefreshQuery",
                 std::string("Action=SvrStartShut&SvrStatus=") + kStates[display_].text +
                     "&Timer=" + CGIEnvironment::encode(timer));
  }
}

bool LDASvrStartStopCMDHD::isValid(LDADoc&, const std::string&) {
  // The button acts only when the page it was pressed on still tells the truth: a stale
  // page, or one a second administrator already acted on, changes nothing.
  LDAServer* server = LDAServer::theServer();
  // Read once, so both branches judge the same answer. If the server is already changing state, or
  // the page showed another state than the present one, neither branch applies.
  const LDAServer::RunStatus now = server->runStatus();
  if (previous_ == started && now == LDAServer::running) {
    server->stop();
    // Removed before it is added, so the request does not keep the old state beside the new one.
    request_.remove("SvrStatus");
    request_.addQuery("SvrStatus", "STOPPING");
  } else if (previous_ == stopped && now == LDAServer::stopped) {
    LDAServer::forgetStartFailure();  // this start's own reason, if any, replaces it
    try {
      // May return while the server is still starting. The loop below then looks up to 30 times,
      // 100 milliseconds apart, so the answer waits about 3 seconds at most and goes out even if
      // the start is not finished.
      server->start();
    } catch (const IException&) {
      // Noted before the exception goes on, so that putEssentials, if the page is still built,
      // adds the server's own reason to it.
      startFailed_ = true;
      throw;
    }
    // A start slapd gives up at once shows its reason on this answer already.
    for (int waited = 0; waited < 30 && server->runStatus() == LDAServer::starting; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_.remove("SvrStatus");
    request_.addQuery("SvrStatus", "STARTING");
  }
  status_.Initialize(request_);
  return false;
}

void LDASvrStartStopCMDHD::showRestartFailure(const IException& exception) {
  // Keeps a copy of its own, because the caller's exception may be gone by the time the page is
  // written. It is copied as a plain IException, so anything a derived type adds is lost.
  restartFailure_ = std::make_unique<IException>(exception);
}

// ---- restart and its finish ----------------------------------------------------------------

LDASvrRestartFinishCMDHD::LDASvrRestartFinishCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDAManageCMDHD(request, status, "", "", "", "", "", "ldatstat.htm", "lda__ma.htm") {}

void LDASvrRestartFinishCMDHD::getEssentials() {
  LDAManageCMDHD::getEssentials();
  hostName_ = LDAServer::theServer()->getHostName();
  if (cancelURL_.empty()) cancelURL_ = "Action=" + request_.value("Action");
}

// The pause between the restart call and the first look at the server, 5 seconds unless changed.
// It is one value shared by all requests.
unsigned LDASvrRestartCMDHD::waitMilliseconds = 5000;

LDASvrRestartCMDHD::LDASvrRestartCMDHD(CGIEnvironment& request) : LDACMDHD(request) {}

void LDASvrRestartCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  // The confirmation's checks again: a request made without it must not get round them.
  const bool blocked = [] {
    const LDAServer::RunStatus state = LDAServer::theServer()->runStatus();
    // While the server is starting or stopping the blocker is not asked for, just as in the
    // confirmation.
    return (state == LDAServer::stopped || state == LDAServer::running) &&
           !blockerOf<LDA_Restart_Server_Task>().empty();
  }();
  if (blocked || !LDADatabase::theDatabase()->configured()) {
    // The action is exchanged so that the confirmation sees its own name in the request. Its
    // command() then repeats the tests and shows the page that fits: not configured, or blocked.
    request_.remove("Action");
    request_.addQuery("Action", "SvrRestartInit");
    LDASvrRestartInitCMDHD confirmation(request_, pageStatus("server_start_stop"));
    confirmation.command(document, token);
    return;
  }
  std::unique_ptr<IException> failure;
  try {
    LDAServer::theServer()->restart();
  } catch (const IException& exception) {
    // The failure is kept and not passed on, so that the user still gets the start and stop page
    // with the state the server is in now. The pause below applies in this case too.
    failure = std::make_unique<IException>(exception);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(waitMilliseconds));
  // The page follows the start the restart made: a server that did not come up shows
  // the server's own reason at once, one still starting is asked again.
  request_.remove("SvrStatus");
  // Presents the restart as a start already shown. The page then says HASSTARTED if the server
  // runs, looks up the failure reason if it is stopped, and refreshes itself if it is still
  // starting.
  request_.addQuery("SvrStatus", "STARTING");
  LDASvrStartStopCMDHD page(request_, pageStatus("server_start_stop"));
  // Has to come before command(), which builds the page; a failure handed over later would not
  // appear.
  if (failure) page.showRestartFailure(*failure);
  page.command(document, token);
}

// A restart is carried out by defaultMethod alone, so a submit has no meaning here and is answered
// with an exception.
void LDASvrRestartCMDHD::submit(LDADoc&, const std::string&) {
  LDA_THROW(IException("\"submit()\" undefined."), "LDASvrRestartCMDHD::submit");
}

// ---- restart polling -----------------------------------------------------------------------

LDASvrRestartLoopCMDHD::LDASvrRestartLoopCMDHD(CGIEnvironment& request) : LDACMDHD(request) {}

void LDASvrRestartLoopCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  LDAStatus status = pageStatus("server_start_stop");
  status.Initialize(request_);
  status.SetTitle(dirwebText(172));
  try {
    const LDAServer::RunStatus state = LDAServer::theServer()->runStatus();
    // While the server is still starting, the answer is the polling page and the request ends
    // here. Every other outcome falls through to the finish page.
    if (state == LDAServer::starting) {
      status.add(dirwebText(173), LDAStatus::warning);
      LDADoc page(token, "ldasrloo.htm");
      page.add(&status);
      document.add(&page);
      return;
    }
    if (state == LDAServer::running) {
      status.add(dirwebText(171), LDAStatus::information);
    } else {
      // Any state other than starting and running counts as a failed restart, and that includes a
      // server that is stopping. The server's own reason is added when it gives one.
      status.add(modelText(4), LDAStatus::error);
      addStartFailure(status);
    }
  } catch (const IException& exception) {
    // An error while asking for the state becomes the message of the finish page, so the polling
    // still ends with a normal answer.
    status.add(exception);
  }
  LDASvrRestartFinishCMDHD finish(request_, status);
  finish.command(document, token);
}

void LDASvrRestartLoopCMDHD::submit(LDADoc&, const std::string&) {
  LDA_THROW(IException("\"submit()\" undefined."), "LDASvrRestartLoopCMDHD::submit");
}
