/*
 * Draws the replicas as tables and carries out adding, editing and deleting them. preConditionsMet
 * and prompt note whether the server runs and load the replicas, and putEssentials turns them into
 * a view through viewOfPage, which each page overrides. A submitted form goes to isValid: it reads
 * the fields, changes the stored replicas and, on success, lets a list page write the answer. Form
 * and reader are tied together by field names ending in the replica's number, counted from 1, so a
 * name changed in the view must be changed in getReplicaData too.
 */
#include "replica_pages.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "database_pages.h"
#include "server.h"
#include "ssl.h"
#include "user.h"
#include "web_trace.h"

namespace {

constexpr const char* kCatalogue = "dirweb.cat";
constexpr int kColumns = 5;
// Compared with errorId in the add page, to tell a name already in use from other model errors.
constexpr unsigned long kNameTaken = 14;

// field("Rep_HostName", 2) gives "Rep_HostName2".
std::string field(const std::string& name, int i) { return name + std::to_string(i); }

// The catalogue texts of one view, each looked up once (a lookup opens the catalogue).
class Labels {
 public:
  // The reference stays good while further texts are added, because a map does not move its
  // entries. One expression can therefore use several labels at once.
  const std::string& operator()(unsigned number) {
    auto found = texts_.find(number);
    if (found == texts_.end()) {
      found = texts_.emplace(number, HTMLMessageText(number, kCatalogue)).first;
    }
    return found->second;
  }

 private:
  std::map<unsigned, std::string> texts_;
};

// ---- cells ------------------------------------------------------------------------

HTMLTableData labelCell(Labels& message, unsigned number) {
  HTMLTableData cell("", false, 1, 1, HTMLTableData::noHAlign, HTMLTableData::noVAlign, true);
  HTMLCharFormat label("", HTMLCharFormat::strong);
  label.add(HTMLRequestText("", message(number)));
  cell.add(label);
  return cell;
}

HTMLTableData emptyCell() { return HTMLTableData(); }

// A value of the list form: text in emphasis.
HTMLTableData valueCell(const std::string& text) {
  HTMLTableData cell;
  HTMLCharFormat value("", HTMLCharFormat::emphasis);
  value.add(HTMLRequestText("", text));
  cell.add(value);
  return cell;
}

// The text after the input is set off by one space, and nothing is added when it is empty.
HTMLTableData inputCell(const HTMLInput& input, const std::string& after = std::string()) {
  HTMLTableData cell("", false, 1, 1, HTMLTableData::noHAlign, HTMLTableData::noVAlign, true);
  cell.add(input);
  if (!after.empty()) cell.add(HTMLRequestText("", " " + after));
  return cell;
}

HTMLInput textInput(const std::string& name, const std::string& value, int size,
                    int maxLength = 0) {
  return HTMLInput("", HTMLInput::text, name, value, "", 0, size, maxLength);
}

HTMLInput radio(const std::string& name, const std::string& value, bool checked) {
  return HTMLInput("", HTMLInput::radio, name, value, "", checked ? 1 : 0);
}

// A password field is always written empty.
HTMLInput passwordInput(const std::string& name) {
  return HTMLInput("", HTMLInput::password, name, "", "", 0, 25);
}

HTMLTableRow row(std::vector<HTMLTableData> cells) {
  HTMLTableRow result;
  for (const auto& cell : cells) result.add(cell);
  return result;
}

// The name in bold on grey with the hidden field that names the replica.
HTMLTableRow nameRow(const LDAReplica& replica, int i) {
  // The cell spans the full width of five columns, so it stands alone in its row.
  HTMLTableData cell("", false, 1, kColumns, HTMLTableData::noHAlign, HTMLTableData::noVAlign,
                     false, "#CCCCCC");
  HTMLCharFormat name("", HTMLCharFormat::bold);
  name.add(HTMLRequestText("", replica.name()));
  cell.add(name);
  // An edit form sends the name back in this field, numbered like the other fields of the same
  // replica. The delete page reads "Rep_CommonName" without a number, so these hidden fields do
  // not count as replicas chosen for deletion.
  cell.add(HTMLInput("", HTMLInput::hidden, field("Rep_CommonName", i), replica.name()));
  return row({cell});
}

// An interval of 0 stands for none and is shown as message 64. With 15 the text is "15", a
// no-break space in UTF-8 and message 74, so number and unit stay on one line.
std::string intervalText(Labels& message, const LDAReplica& replica) {
  if (replica.updateInterval() == 0) return message(64);
  return std::to_string(replica.updateInterval()) + "\xC2\xA0" + message(74);
}

// The rows of one replica in their list form.
void addListRows(Labels& message, HTMLTableBody& body, const LDAReplica& replica, int i) {
  body.addRow(nameRow(replica, i));
  body.addRow(row({labelCell(message, 63), valueCell(replica.host()), labelCell(message, 73),
                   valueCell(std::to_string(replica.port()))}));
  body.addRow(row({labelCell(message, 49), valueCell(message(replica.kerberos() != 0 ? 50 : 51))}));
  body.addRow(row({labelCell(message, 76), valueCell(message(replica.ssl() != 0 ? 207 : 111))}));
  body.addRow(row({labelCell(message, 75), valueCell(intervalText(message, replica))}));
  body.addRow(row({labelCell(message, 55), valueCell(replica.bindDN())}));
}

}  // namespace

// On false the value is left as it was, so callers set it beforehand. With the range 1 to 65535,
// "443" gives 443, while "0", "70000" and an empty text give false.
bool decimalInRange(const std::string& text, unsigned long low, unsigned long high,
                    unsigned long& value) {
  // strtoul would accept leading blanks and a sign, and would turn "-1" into a huge number.
  // Allowing digits alone shuts these out.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoul sets errno on overflow but does not reset it on success, so a value left by an earlier
  // call would look like an overflow.
  errno = 0;
  const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
  if (errno == ERANGE || number < low || number > high) return false;
  value = number;
  return true;
}

// ---- the view -------------------------------------------------------------------------

DbReplicaView::DbReplicaView(const Replicas& replicas, View view, const std::string& name)
    : HTMLTableBody(name) {
  // The list and delete views share one body and differ by a check box. The other views get input
  // fields.
  if (view == ListView || view == DeleteView) {
    buildListBody(replicas, view);
  } else {
    buildEditBody(replicas, view);
  }
}

// Rows go straight into this body, without an inner table. The line is drawn before each replica
// but the first, so three replicas get two lines.
void DbReplicaView::buildListBody(const Replicas& replicas, View view) {
  Labels message;
  int i = 0;
  for (const auto& [key, replica] : replicas) {
    ++i;
    if (i > 1) {
      HTMLTableData separator("", false, 1, kColumns);
      separator.add(HTMLString("", "<HR SIZE=\"1\" NOSHADE COLOR=\"#CCCCCC\">"));
      addRow(row({separator}));
    }
    if (view == DeleteView) {
      // The boxes share one name without a number, and the value tells the replicas apart. The
      // request then holds the names of the ticked boxes.
      addRow(
          row({inputCell(HTMLInput("", HTMLInput::checkbox, "Rep_CommonName", replica.name()))}));
    }
    addListRows(message, *this, replica, i);
  }
}

// Each replica gets a table of its own inside one cell of this body. The add page uses the same
// code with a map of one entry, so its fields end in 1.
void DbReplicaView::buildEditBody(const Replicas& replicas, View view) {
  const bool sslChoice = LDASSL::theSSL()->V3CiphersSupported() != 0;
  Labels message;
  int i = 0;
  for (const auto& [key, replica] : replicas) {
    ++i;
    HTMLTable form("", 0, 0, 6, 1.0f);
    // A new replica's name can be typed. For a stored one it is fixed, as SaveChanges finds the
    // stored entry by that name.
    if (view == AddView) {
      // Label and input together fill the five columns: 1 and kColumns - 1, which is 4.
      HTMLTableData nameCell("", false, 1, kColumns - 1, HTMLTableData::noHAlign,
                             HTMLTableData::noVAlign, true);
      nameCell.add(HTMLRequestText("", "cn="));
      nameCell.add(textInput(field("Rep_CommonName", i), replica.name(), 45));
      form.addRow(row({labelCell(message, 56), nameCell}));
    } else {
      form.addRow(nameRow(replica, i));
    }
    form.addRow(row(
        {labelCell(message, 63), inputCell(textInput(field("Rep_HostName", i), replica.host(), 25)),
         labelCell(message, 73),
         inputCell(textInput(field("Rep_PortNumber", i), std::to_string(replica.port()), 5, 5))}));
    // Both buttons share this name, so choosing one releases the other. getReplicaData compares
    // the value with "Rep_Kerberos" and takes the rest as simple.
    const std::string authentication = field("Rep_Authentication", i);
    form.addRow(row(
        {labelCell(message, 49),
         inputCell(radio(authentication, "Rep_Kerberos", replica.kerberos() != 0), message(50))}));
    form.addRow(
        row({emptyCell(), inputCell(radio(authentication, "Rep_Simple", replica.kerberos() == 0),
                                    message(51))}));
    // A replica that already uses SSL keeps the choice even where the server's SSL support is
    // missing. Without it the form would send no "Rep_UseSSL", getReplicaData would read 0, and
    // saving would switch SSL off.
    if (sslChoice || replica.ssl() != 0) {
      const std::string ssl = field("Rep_UseSSL", i);
      form.addRow(row({labelCell(message, 76),
                       inputCell(radio(ssl, "Yes", replica.ssl() != 0), message(207))}));
      form.addRow(
          row({emptyCell(), inputCell(radio(ssl, "No", replica.ssl() == 0), message(111))}));
    } else {
      // Plain text sends no field, which reads back as 0 and so agrees with the stored value.
      form.addRow(row({labelCell(message, 76), valueCell(message(111))}));
    }
    const std::string noInterval = field("Rep_NoUpdateInterval", i);
    // The stored 0 becomes the choice "Yes" for no interval, with the number field left empty. A
    // stored 30 selects "No" and puts "30" in the field.
    const bool fixed = replica.updateInterval() != 0;
    form.addRow(
        row({labelCell(message, 75), inputCell(radio(noInterval, "Yes", !fixed), message(64))}));
    HTMLTableData fixedCell = inputCell(radio(noInterval, "No", fixed));
    fixedCell.add(textInput(field("Rep_UpdateInterval", i),
                            fixed ? std::to_string(replica.updateInterval()) : "", 5, 5));
    fixedCell.add(HTMLRequestText("", " " + message(74)));
    form.addRow(row({emptyCell(), fixedCell}));
    form.addRow(row({labelCell(message, 55),
                     inputCell(textInput(field("Rep_BindDN", i), replica.bindDN(), 49))}));
    // Left empty by an edit, the field means that the stored password stays.
    form.addRow(row({labelCell(message, 72), inputCell(passwordInput(field("Rep_Password", i)))}));
    form.addRow(row({labelCell(message, 57), inputCell(passwordInput(field("Rep_ConfirmPW", i)))}));
    HTMLTableData cell;
    cell.add(form);
    addRow(row({cell}));
  }
}

// ---- replica data ------------------------------------------------------------------------

LDAReplica LDADBReplicaCMDHD::ReplicaData::replica() const {
  // Does not look at valid, because the add page also draws its form from data that is unchecked
  // or was refused. The casts to int keep the value for checked data: the port is at most 65535
  // and the interval at most INT_MAX.
  LDAReplica replica(name, host, bindDN, password, LDAReplica::rdbm);
  replica.setPort(static_cast<int>(port));
  replica.setUpdateInterval(static_cast<int>(interval));
  replica.setSsl(ssl);
  replica.setKerberos(kerberos);
  return replica;
}

void LDADBReplicaCMDHD::ReplicaData::Create() const {
  webtrace::Scope scope("LDADBReplicaCMDHD::ReplicaData::Create()");
  // Data that has not passed getReplicaData is a mistake of the caller, so it throws and does not
  // add a message for the user.
  if (valid == 0) {
    LDA_THROW(IException("LDADBReplicaCMDHD::ReplicaData::Create() needs checked data"),
              "LDADBReplicaCMDHD::ReplicaData::Create()");
  }
  replica().createRep();
}

// Loads the stored replica by name and copies over only what differs. The result is 1 when
// something was written and 0 otherwise, so the edit page can add the results up.
int LDADBReplicaCMDHD::ReplicaData::SaveChanges() const {
  webtrace::Scope scope("LDADBReplicaCMDHD::ReplicaData::SaveChanges()");
  if (valid == 0) {
    LDA_THROW(IException("LDADBReplicaCMDHD::ReplicaData::SaveChanges() needs checked data"),
              "LDADBReplicaCMDHD::ReplicaData::SaveChanges()");
  }
  LDAReplica stored(name, LDAReplica::rdbm);
  bool changed = false;
  // The form does not show the stored password, so an empty field cannot mean that it should be
  // removed.
  if (!password.empty() && password != stored.password()) {
    stored.setPassword(password);
    changed = true;
  }
  if (host != stored.host()) {
    stored.setHost(host);
    changed = true;
  }
  if (bindDN != stored.bindDN()) {
    stored.setBindDN(bindDN);
    changed = true;
  }
  if (static_cast<int>(port) != stored.port()) {
    stored.setPort(static_cast<int>(port));
    changed = true;
  }
  if (static_cast<int>(interval) != stored.updateInterval()) {
    stored.setUpdateInterval(static_cast<int>(interval));
    changed = true;
  }
  if (ssl != stored.ssl()) {
    stored.setSsl(ssl);
    changed = true;
  }
  if (kerberos != stored.kerberos()) {
    stored.setKerberos(kerberos);
    changed = true;
  }
  // The differences are collected first and written in one call, and a replica without differences
  // causes no write.
  if (changed) stored.modifyRep();
  return changed ? 1 : 0;
}

// ---- the base of the four pages ------------------------------------------------------------

LDADBReplicaCMDHD::LDADBReplicaCMDHD(CGIEnvironment& request, const LDAStatus& status,
                                     const std::string& workArea, const std::string& workAreaTitle)
    : LDAManageCMDHD(request, status, "lda_ap.htm", workArea, workAreaTitle, "", "", "ldatsrep.htm",
                     "lda__ma.htm") {}

void LDADBReplicaCMDHD::getEssentials() {
  LDAManageCMDHD::getEssentials();
  // Fills in a cancel link back to the same action, unless the base class has already set one.
  if (cancelURL_.empty()) cancelURL_ = "Action=" + request_.value("Action");
}

bool LDADBReplicaCMDHD::preConditionsMet() {
  // When one of these fails, the run state is not asked and runStateKnown_ is not set here;
  // noteRunState then asks for it.
  if (!databaseIsConfigured() || !serverIsMasterOrPeer()) return false;
  // The run state is asked once a request: prompt takes this answer.
  running_ = serverIsRunning();
  runStateKnown_ = true;
  return running_;
}

void LDADBReplicaCMDHD::noteRunState() {
  // Keeps the answer of preConditionsMet when there is one, so the server is not asked twice.
  if (!runStateKnown_) running_ = LDAServer::theServer()->runStatus() == LDAServer::running;
  runStateKnown_ = true;
}

void LDADBReplicaCMDHD::prompt() {
  webtrace::Scope scope("LDADBReplicaCMDHD::prompt()");
  // Comes before the return below because putEssentials reads running_ even when the preconditions
  // failed.
  noteRunState();
  if (preConditionsFailed_) return;
  // Emptied first, so that a repeated prompt starts from a clean map and count_ matches what was
  // read.
  replicas_.clear();
  LDADatabase::theDatabase()->getReplicas(replicas_);
  count_ = static_cast<unsigned>(replicas_.size());
  if (count_ == 0) status_.add(HTMLMessageText(71, kCatalogue), LDAStatus::information);
}

void LDADBReplicaCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDAManageCMDHD::putEssentials(document, token);
  // After a failure the count is left out of the page.
  if (!failed_ && workArea_) addTextValue(*workArea_, "NumReplicas", std::to_string(count_));
  if (!workArea_) return;
  // With the server stopped the page says whether the user has administrator authority and shows
  // no replicas.
  if (!running_) {
    addTextValue(*workArea_, "isAdmin", LDAUser::theUser()->hasAdminAuthority() ? "Yes" : "No");
    return;
  }
  if (preConditionsFailed_ || failed_) return;
  try {
    std::unique_ptr<DbReplicaView> view = viewOfPage();
    // A null view means that there is nothing to draw. An error while building the view goes into
    // the status, and the rest of the page stays.
    if (view) workArea_->add(std::move(view));
  } catch (const LDAException& exception) {
    status_.add(exception);
  }
}

std::unique_ptr<DbReplicaView> LDADBReplicaCMDHD::viewOfPage() { return nullptr; }

// Tests whether the request has the field, not what it says: a browser sends a text field even
// when it is blank. That makes the host field a good sign that replica i was in the form.
bool LDADBReplicaCMDHD::repExists(const CGIEnvironment& request, int i) {
  std::vector<std::string> values;
  request.value(field("Rep_HostName", i), values);
  return !values.empty();
}

// Copies the text fields before checking them, so a refused form can be drawn again from data. The
// result is also kept in data.valid, which Create and SaveChanges require. passwordRequired
// separates a new replica from a stored one.
int LDADBReplicaCMDHD::getReplicaData(const CGIEnvironment& request, ReplicaData& data, int i,
                                      bool passwordRequired) {
  const auto get = [&](const char* name) { return stripped(request.value(field(name, i))); };
  bool valid = true;
  const auto refuse = [&](unsigned number, HTMLMessageText::Substitution s1 = {},
                          HTMLMessageText::Substitution s2 = {}) {
    // The checks go on after a failure, but only the first adds its message: with name and host
    // both empty, 66 is shown and 67 is not.
    if (valid) status_.add(HTMLMessageText(number, kCatalogue, s1, s2), LDAStatus::warning);
    valid = false;
  };
  data.kerberos = get("Rep_Authentication") == "Rep_Kerberos" ? 1 : 0;
  data.ssl = get("Rep_UseSSL") == "Yes" ? 1 : 0;
  data.name = get("Rep_CommonName");
  data.password = get("Rep_Password");
  data.host = get("Rep_HostName");
  data.bindDN = get("Rep_BindDN");

  if (data.name.empty()) {
    refuse(66);
  } else if (data.name.find_first_of("=,") != std::string::npos) {
    refuse(53);
  }
  if (data.host.empty()) refuse(67);
  // Read with an overflow check: a long run of digits must not wrap into the range.
  data.port = 0;
  if (!decimalInRange(get("Rep_PortNumber"), 1, 65535, data.port)) refuse(164, "1", "65535");
  data.interval = 0;
  // Unless no interval was chosen, a number is needed, and a missing choice counts as a fixed
  // interval. "0" is accepted and is stored like no interval, and a blank field gives message 70.
  if (get("Rep_NoUpdateInterval") != "Yes" &&
      !decimalInRange(get("Rep_UpdateInterval"), 0, INT_MAX, data.interval)) {
    refuse(70);
  }
  if (data.bindDN.empty()) refuse(65);
  // Only a password that was given is compared with its confirmation.
  if (data.password.empty()) {
    if (passwordRequired) refuse(68);
  } else if (data.password != get("Rep_ConfirmPW")) {
    refuse(54);
  }
  data.valid = valid ? 1 : 0;
  return data.valid;
}

// Answers a successful change with the list page on the same request. The message is added before
// command, since command writes the document.
void LDADBReplicaCMDHD::showListWith(const std::string& text, LDAStatus::Severity severity,
                                     LDADoc& document, const std::string& token) {
  LDADBReplicaListCMDHD list(request_, LDAStatus("replicas_list", 0, "", "", ""));
  list.status().add(text, severity);
  list.command(document, token);
}

// ---- list ------------------------------------------------------------------------------------

LDADBReplicaListCMDHD::LDADBReplicaListCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDADBReplicaCMDHD(request, status, "ldadrl.htm", "List") {}

std::unique_ptr<DbReplicaView> LDADBReplicaListCMDHD::viewOfPage() {
  // Without replicas there is no table, and the message added in prompt stands for it.
  if (count_ == 0) return nullptr;
  return std::make_unique<DbReplicaView>(replicas_, DbReplicaView::ListView, "List");
}

// ---- add -------------------------------------------------------------------------------------

LDADBReplicaAddCMDHD::LDADBReplicaAddCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDADBReplicaCMDHD(request, status, "ldadra.htm", "Add") {}

// Replaces the base version, since adding does not need the stored replicas. The run state is
// still needed by putEssentials.
void LDADBReplicaAddCMDHD::prompt() { noteRunState(); }

void LDADBReplicaAddCMDHD::getEssentials() {
  webtrace::Scope scope("LDADBReplicaAddCMDHD::getEssentials()");
  LDADBReplicaCMDHD::getEssentials();
  // Fields from a form that was sent are read by isValid, so the proposals below are for a first
  // visit.
  if (repExists(request_, 1)) return;
  LDASSL* ssl = LDASSL::theSSL();
  if (ssl->getSecurity() == 0) {
    // The proposed port is this server's own: the plain one without SSL, else the secure one, with
    // the SSL choice set to match.
    data_.port = static_cast<unsigned long>(LDAServer::theServer()->getPortNumber());
    data_.ssl = 0;
  } else {
    data_.port = static_cast<unsigned long>(ssl->getSecurePortNum());
    data_.ssl = 1;
  }
}

// On false data_ keeps what was typed, and viewOfPage draws the form from it again.
bool LDADBReplicaAddCMDHD::isValid(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDADBReplicaAddCMDHD::isValid(LDADoc&,const IString&)");
  if (getReplicaData(request_, data_, 1, true) == 0) return false;
  try {
    data_.Create();
  } catch (const LDAException& exception) {
    // A name already in use is something the user can correct, so it gets a plain warning. Other
    // errors are shown as they come.
    if (exception.errorId() == kNameTaken) {
      status_.add(HTMLMessageText(52, kCatalogue), LDAStatus::warning);
    } else {
      status_.add(exception);
    }
    return false;
  }
  showListWith(savedButNotServed(HTMLMessageText(48, kCatalogue, data_.name), 276),
               LDAStatus::information, document, token);
  return true;
}

std::unique_ptr<DbReplicaView> LDADBReplicaAddCMDHD::viewOfPage() {
  Replicas one;
  // Works with an empty name too, so the blank form is drawn on a first visit.
  one.emplace(data_.name, data_.replica());
  return std::make_unique<DbReplicaView>(one, DbReplicaView::AddView, "List");
}

// ---- edit ------------------------------------------------------------------------------------

LDADBReplicaEditCMDHD::LDADBReplicaEditCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDADBReplicaCMDHD(request, status, "ldadre.htm", "Edit") {}

bool LDADBReplicaEditCMDHD::isValid(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDADBReplicaEditCMDHD::isValid(LDADoc&,const IString&)");
  int changed = 0;
  // Goes through the replicas by number and stops at the first number without a host field: with
  // 1, 2 and 4 sent, 4 is not reached. Each replica is checked and saved before the next is read.
  for (int i = 1; repExists(request_, i); ++i) {
    ReplicaData data;
    // The password may stay empty here, because the replica already has one stored.
    if (getReplicaData(request_, data, i, false) == 0) return false;
    try {
      changed += data.SaveChanges();
    } catch (const LDAException& exception) {
      status_.add(exception);
      return false;
    }
  }
  // The sum counts the replicas written, not the fields. If it is 0 the list page says so with a
  // warning, as the form was sent without a change.
  if (changed > 0) {
    showListWith(savedButNotServed(HTMLMessageText(61, kCatalogue), 276), LDAStatus::information,
                 document, token);
  } else {
    showListWith(HTMLMessageText(60, kCatalogue), LDAStatus::warning, document, token);
  }
  return true;
}

std::unique_ptr<DbReplicaView> LDADBReplicaEditCMDHD::viewOfPage() {
  // No table is built for an empty map, so the page shows no input fields.
  if (count_ == 0) return nullptr;
  return std::make_unique<DbReplicaView>(replicas_, DbReplicaView::EditView, "List");
}

// ---- delete ----------------------------------------------------------------------------------

LDADBReplicaDeleteCMDHD::LDADBReplicaDeleteCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDADBReplicaCMDHD(request, status, "ldadrd.htm", "Delete") {}

bool LDADBReplicaDeleteCMDHD::isValid(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDADBReplicaDeleteCMDHD::isValid(LDADoc&,const IString&)");
  std::multiset<std::string> names;
  request_.value("Rep_CommonName", names);
  // No ticked box means no value for the shared name, and the form is shown again with message 58.
  if (names.empty()) {
    status_.add(HTMLMessageText(58, kCatalogue), LDAStatus::warning);
    return false;
  }
  try {
    // The set drops repeated names, so a name sent twice is deleted once and the second attempt
    // does not fail on an entry already gone.
    for (const std::string& name : std::set<std::string>(names.begin(), names.end())) {
      LDAReplica(name, LDAReplica::rdbm).deleteRep();
    }
  } catch (const LDAException& exception) {
    status_.add(exception);
    return false;
  }
  showListWith(savedButNotServed(HTMLMessageText(59, kCatalogue), 276), LDAStatus::information,
               document, token);
  return true;
}

std::unique_ptr<DbReplicaView> LDADBReplicaDeleteCMDHD::viewOfPage() {
  // Without replicas there are no boxes to tick, so no table is drawn.
  if (count_ == 0) return nullptr;
  return std::make_unique<DbReplicaView>(replicas_, DbReplicaView::DeleteView, "List");
}
