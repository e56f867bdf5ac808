/*
 * Builds an administration page from named templates and carries a change to one directory entry.
 * defaultMethod and submit run overridable steps, then buildDoc has putEssentials create the
 * parts, nests them in the frame and hands the frame to the document. Until then the steps talk
 * through shared state: template names, which stdError and the precondition tests swap; status_,
 * which gathers messages; and entry_ with entryExists_, which a read sets and a change relies on.
 * A subclass's isValid is expected to call the read, change and refresh steps, in that order.
 */
#include "managed_page.h"

#include "database.h"
#include "server.h"
#include "ssl.h"
#include "web_trace.h"

namespace {

// Cuts spaces at both ends, not tabs or line ends. For "  ab " first is 2 and last is 3, so
// substr(2, 2) gives "ab". Text of blanks alone has no first position and must return early,
// because substr would throw on npos.
std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The LDAP result code for an entry that does not exist. dataRetrievedFromBackingStore accepts it
// when the entry may be created later.
constexpr int kNoSuchObject = 32;

struct Words {
  const char* key;
  const char* words;
};

// What each page is called on the page and in its title, by the status block's page id.
constexpr Words kPageTitles[] = {
    {"audit_log", "Audit log"},
    {"audit_log_settings", "Audit log settings"},
    {"change_log_settings", "Change log"},
    {"configure_replica", "Replication role"},
    {"database_backup", "Back up the database"},
    {"database_configure", "Configure the database"},
    {"database_export", "Export LDIF"},
    {"database_import", "Import LDIF"},
    {"database_optimize", "Optimize the database"},
    {"database_overview", "Database"},
    {"database_properties", "Database properties"},
    {"database_restore", "Restore the database"},
    {"error_log", "Error log"},
    {"error_log_settings", "Error log settings"},
    {"referrals_list", "Referrals"},
    {"replicas_add", "Add a replica"},
    {"replicas_edit", "Edit a replica"},
    {"replicas_list", "Replicas"},
    {"replicas_remove", "Remove a replica"},
    {"schema_inc_list", "Schema files"},
    {"schema_settings", "Schema checking"},
    {"security_kerberos", "Kerberos"},
    {"security_ssl_cert_rev", "Certificate revocation"},
    {"security_ssl_general", "SSL"},
    {"security_ssl_v3cipher", "SSL"},
    {"server_connections", "Connections"},
    {"server_start_stop", "Start or stop the server"},
    {"server_status", "Server status"},
    {"settings_event_not", "Event notification"},
    {"settings_general", "Server properties"},
    {"settings_performance", "Server properties"},
    {"settings_transactions", "Transactions"},
    {"suffixes_list", "Suffixes"},
};

// Sub-task titles that are names rather than words.
constexpr Words kSubTaskTitles[] = {
    {"SvrSSLGeneral", "General settings"},
    {"SvrSSLV3", "Version 3 ciphers"},
};

// The first exact match wins, and an unknown key gives otherwise. The sub-task caller passes its
// title as both, so "SvrSSLV3" becomes "Version 3 ciphers" while an unlisted title appears
// unchanged. N comes from the table, so rows can be added freely.
template <std::size_t N>
std::string inWords(const Words (&table)[N], const std::string& key, const std::string& otherwise) {
  for (const Words& row : table)
    if (key == row.key) return row.words;
  return otherwise;
}

}  // namespace

// Stores template names and no parts; those stay null until putEssentials runs. Steps that run
// earlier can therefore still change the page by changing a name, but cannot write values into a
// part.
LDAManageCMDHD::LDAManageCMDHD(CGIEnvironment& request, const LDAStatus& status,
                               const std::string& taskSelections, const std::string& workArea,
                               const std::string& workAreaTitle, const std::string& subTask,
                               const std::string& subTaskTitle,
                               const std::string& otherTaskSelections, const std::string& frame)
    : LDACMDHD(request),
      status_(status),
      frameTemplate_(frame),
      taskSelectionsTemplate_(taskSelections),
      workAreaTemplate_(workArea),
      workAreaTitle_(workAreaTitle),
      subTaskTemplate_(subTask),
      subTaskTitle_(subTaskTitle),
      otherTaskSelectionsTemplate_(otherTaskSelections) {
  status_.Initialize(request);
}

LDAManageCMDHD::~LDAManageCMDHD() = default;

// ---- the two roads ---------------------------------------------------------------

void LDAManageCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAManageCMDHD::defaultMethod(LDADoc&,const IString&)");
  try {
    getEssentials();
    // A failed test does not end the display: prompt still runs, so an override that needs the
    // condition must look at preConditionsFailed_ itself. The flag is not reset afterwards and
    // later decides which values putEssentials fills in.
    if (!preConditionsMet()) preConditionsFailed_ = true;
    prompt();
  } catch (LDAException& exception) {
    stdError(exception);
  }
  // Stands after the handler so that a page is built after a model exception too, by then with the
  // error template in place.
  buildDoc(document, token);
}

// When isValid returns true it must already have built the page, since nothing is built here. When
// it returns false it must not have, or defaultMethod would add a second frame. Messages it left
// in status_ appear on the page shown again.
void LDAManageCMDHD::submit(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAManageCMDHD::submit(LDADoc&,const IString&)");
  bool valid = false;
  try {
    getEssentials();
    valid = isValid(document, token);
  } catch (LDAException& exception) {
    stdError(exception);
    buildDoc(document, token);
    return;
  }
  if (!valid) defaultMethod(document, token);
}

// Changes a template name, not a finished part, so it takes effect when buildDoc runs afterwards.
// With a sub-task area the surrounding work area keeps its own template.
void LDAManageCMDHD::stdError(LDAException& exception) {
  failed_ = true;
  status_.add(exception);
  if (!subTaskTemplate_.empty()) {
    subTaskTemplate_ = "lda_err.htm";
  } else {
    workAreaTemplate_ = "lda_err.htm";
  }
}

void LDAManageCMDHD::buildDoc(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAManageCMDHD::buildDoc(LDADoc&,const IString&)");
  putEssentials(document, token);
  // Parts are nested from the inside out: the sub-task must be in the work area before the work
  // area goes into the frame. A sub-task without a work area is left off the page.
  if (subTask_ && workArea_) workArea_->add(subTask_.get());
  // The status block is added after putEssentials because that step can still report a failure in
  // status_.
  frame_->add(&status_);
  if (taskSelections_) frame_->add(taskSelections_.get());
  if (workArea_) frame_->add(workArea_.get());
  if (otherTaskSelections_) frame_->add(otherTaskSelections_.get());
  // The frame holds the whole page by now: it moves into the document rather than being
  // copied (the frame is made anew by the next putEssentials).
  placedFrame_ = frame_.get();
  // The move leaves frame_ null, so placedFrame_ has to be read before it. From here the document
  // owns the frame, and placedFrame_ is a plain pointer that must not be used after the document
  // is gone.
  document.add(std::unique_ptr<HTMLData>(std::move(frame_)));
}

void LDAManageCMDHD::putEssentials(LDADoc&, const std::string& token) {
  webtrace::Scope scope("LDAManageCMDHD::putEssentials(LDADoc&,const IString&)");
  frame_ = std::make_unique<LDADoc>(token, frameTemplate_);
  placedFrame_ = nullptr;
  // The title in words: the page's own name, else the title it was given.
  const std::string title =
      inWords(kPageTitles, status_.getObjectId(),
              workAreaTitle_.empty() ? std::string("Directory administration") : workAreaTitle_);
  addTextValue(*frame_, "Task", title);
  // Old parts are dropped first, so a part whose template name has since been cleared does not
  // survive from an earlier build.
  taskSelections_.reset();
  workArea_.reset();
  subTask_.reset();
  otherTaskSelections_.reset();
  if (!taskSelectionsTemplate_.empty()) {
    taskSelections_ = std::make_unique<LDADoc>("TaskSelections", taskSelectionsTemplate_);
    addTextValue(*taskSelections_, "Task", title);
    addTextValue(*taskSelections_, "CancelURL", cancelURL_);
  }
  if (!workAreaTemplate_.empty()) {
    workArea_ = std::make_unique<LDADoc>("TaskWorkArea", workAreaTemplate_);
    addTextValue(*workArea_, "Task", title);
    addTextValue(*workArea_, "CancelURL", cancelURL_);
  }
  if (!subTaskTemplate_.empty()) {
    subTask_ = std::make_unique<LDADoc>("SubTaskWorkArea", subTaskTemplate_);
    addTextValue(*subTask_, "CancelURL", cancelURL_);
    // The sub-task's title is shown by the work area, not by the sub-task, which is why the work
    // area has to be created first.
    if (workArea_)
      addTextValue(*workArea_, "SubTask", inWords(kSubTaskTitles, subTaskTitle_, subTaskTitle_));
  }
  if (!otherTaskSelectionsTemplate_.empty()) {
    otherTaskSelections_ =
        std::make_unique<LDADoc>("OtherTaskSelections", otherTaskSelectionsTemplate_);
    // The heading lives only to the end of this block, so it must be added here and not referred
    // to later.
    const LDADoc heading("RTasksHeading", "ldathead.htm");
    otherTaskSelections_->add(&heading);
    addTextValue(*otherTaskSelections_, "ObjectId", status_.getObjectId());
    if (status_.getTarget() == 1) {
      addTextValue(*otherTaskSelections_, "EntryDN", request_.value("EntryDN"));
    }
  }
  // A failure while filling in values costs the remaining values, not the page. The parts exist
  // already, so the message goes to status_ without a change to the error template.
  try {
    if (preConditionsFailed_) {
      putFailedPreConditionSubstitutionVariables();
    } else {
      putDocumentSubstitutionVariables();
    }
  } catch (const IException& exception) {
    status_.add(exception);
  }
}

// ---- default steps ----------------------------------------------------------------

bool LDAManageCMDHD::entryPresent() {
  if (entry_) return true;
  status_.add(HTMLMessageText(67, "ldam.cat"), LDAStatus::warning);
  return false;
}

void LDAManageCMDHD::prompt() {}

// The default refuses the change with a message, so a page that does not override this step is
// simply displayed again by submit.
bool LDAManageCMDHD::isValid(LDADoc&, const std::string&) {
  status_.add(HTMLMessageText(4, "dirweb.cat", HTMLMessageText(191, "dirweb.cat")),
              LDAStatus::warning);
  return false;
}

// Values already set win over the request's. This also makes the step repeatable, which matters
// because a refused submit runs it a second time through defaultMethod.
void LDAManageCMDHD::getEssentials() {
  if (cancelURL_.empty()) cancelURL_ = request_.value("CancelURL");
  if (workAreaTitle_.empty()) workAreaTitle_ = request_.value("Task");
}

bool LDAManageCMDHD::preConditionsMet() { return true; }

void LDAManageCMDHD::retrieveRelevantDirEntryAttributes() {
  if (entry_) entry_->retrieve_attributes_from_ldap();
}

// True means the page has values to show, not that the entry exists; entryExists_ tells that. An
// absent entry marked createdWhenAbsent gets default values and counts as success. Other LDAP
// errors pass to the caller, while remaining exceptions become a message and false.
bool LDAManageCMDHD::dataRetrievedFromBackingStore() {
  webtrace::Scope scope("LDAManageCMDHD::dataRetrievedFromBackingStore()");
  if (!entry_) return false;
  try {
    try {
      retrieveRelevantDirEntryAttributes();
      entryExists_ = true;
      return true;
    } catch (const LDAPAPIError2& error) {
      // The throw below leaves the inner try and lands in the outer handlers. The first of them
      // passes LDAP errors on, before the general handler could turn them into a mere message.
      if (error.resultCode() != kNoSuchObject ||
          entry_->get_presence() != LDADirEntry::createdWhenAbsent) {
        throw;
      }
      entryExists_ = false;
      entry_->set_default_create_values();
      return true;
    }
  } catch (const LDAPAPIError2&) {
    throw;
  } catch (const IException& exception) {
    status_.add(exception);
    return false;
  }
}

bool LDAManageCMDHD::validRequestDataRetrievedFromPlist() { return true; }

// The exception's own text is not shown; the page gets a fixed message instead.
void LDAManageCMDHD::setPListMappingError(IException) {
  status_.add(HTMLMessageText(72, "ldam.cat"), LDAStatus::error);
}

// Chooses between delete, update and add by deleteRequested_ and entryExists_, so the entry must
// have been read first: entryExists_ starts as false, and an unread entry would be added. The copy
// is read again only after the change succeeded.
bool LDAManageCMDHD::requestProcessedSuccessfully() {
  webtrace::Scope scope("LDAManageCMDHD::requestProcessedSuccessfully()");
  try {
    bool done = true;
    if (deleteRequested_) {
      // Deleting an entry that is already absent leaves done true and counts as success.
      if (entryExists_) done = backingStoreEntriesSuccessfullyDeleted();
    } else if (entryExists_) {
      done = backingStoreEntriesSuccessfullyUpdated();
    } else {
      done = backingStoreEntriesSuccessfullyAdded();
    }
    if (!done) return false;
    return copiesOfBackingStoreDataSuccessfullyRefreshed();
  } catch (CFGAPIError& error) {
    // A subclass may explain an error tied to an attribute in its own words. Otherwise the error
    // leaves this method: the handler below does not catch what is thrown from this one.
    const std::string attribute = error.attribute();
    if (attribute.empty() || !attrSpecificMsgAddedToStatus(attribute, error)) {
      LDA_RETHROW(error, "LDAManageCMDHD::requestProcessedSuccessfully()");
    }
    return false;
  } catch (const IException& exception) {
    webtrace::write("Exception = " + exception.text());
    status_.add(exception);
    return false;
  }
}

// A false result from modify_entry becomes a warning, and the caller then skips the refresh.
bool LDAManageCMDHD::backingStoreEntriesSuccessfullyUpdated() {
  webtrace::Scope scope("LDAManageCMDHD::backingStoreEntriesSuccessfullyUpdated()");
  if (!entryPresent()) return false;
  const bool done = entry_->modify_entry();
  if (!done) status_.add(HTMLMessageText(185, "dirweb.cat"), LDAStatus::warning);
  return done;
}

bool LDAManageCMDHD::backingStoreEntriesSuccessfullyAdded() {
  webtrace::Scope scope("LDAManageCMDHD::backingStoreEntriesSuccessfullyAdded()");
  if (!entryPresent()) return false;
  const bool done = entry_->create_entry();
  if (!done) status_.add(HTMLMessageText(185, "dirweb.cat"), LDAStatus::warning);
  return done;
}

// Reports success unless the page has no entry or delete_entry raises.
bool LDAManageCMDHD::backingStoreEntriesSuccessfullyDeleted() {
  webtrace::Scope scope("LDAManageCMDHD::backingStoreEntriesSuccessfullyDeleted()");
  if (!entryPresent()) return false;
  entry_->delete_entry();
  return true;
}

// The reset comes before the read so that the copy is filled from the directory again. The read
// also renews entryExists_: after a successful add it turns true, and the next change on this
// object is an update.
bool LDAManageCMDHD::copiesOfBackingStoreDataSuccessfullyRefreshed() {
  webtrace::Scope scope("LDAManageCMDHD::copiesOfBackingStoreDataSuccessfullyRefreshed()");
  if (!entryPresent()) return false;
  entry_->reset_entry();
  return dataRetrievedFromBackingStore();
}

void LDAManageCMDHD::setPromptMsg() {}

// Message 274 takes two inserts, the saved message first and the setting's name second.
std::string savedButNotServed(const std::string& saved, unsigned setting) {
  return HTMLMessageText(274, "dirweb.cat", saved,
                         std::string(HTMLMessageText(setting, "dirweb.cat")));
}

void LDAManageCMDHD::setProcessedSuccessfullyMsg() {
  status_.add(HTMLMessageText(192, "dirweb.cat"), LDAStatus::information);
}

void LDAManageCMDHD::putDocumentSubstitutionVariables() {}

// Used for a precondition whose message belongs in the notice itself. serverSupportsSSL stores
// such a message; the other tests here that show a notice report through status_.
void LDAManageCMDHD::putFailedPreConditionSubstitutionVariables() {
  if (preconditionMessage_ && workArea_) addTextValue(*workArea_, "Message", *preconditionMessage_);
}

bool LDAManageCMDHD::attrSpecificMsgAddedToStatus(std::string, CFGAPIError) { return false; }

// ---- preconditions ------------------------------------------------------------------

void LDAManageCMDHD::noticeInsteadOfWorkArea(const std::string& notice) {
  // Works on template names, so it must run before the parts are created. Clearing the sub-task
  // also means that a later stdError replaces this notice. The frame and the other task selections
  // stay as they are.
  workAreaTemplate_ = notice;
  subTaskTemplate_.clear();
  taskSelectionsTemplate_.clear();
}

// The test changes the page when it fails, so call it for conditions the page really needs. Joined
// with && the first failure decides the notice; if several tests run and fail, the last notice
// stands.
bool LDAManageCMDHD::serverIsRunning() {
  if (LDAServer::theServer()->isRunning()) return true;
  noticeInsteadOfWorkArea("ldasneed.htm");
  status_.add(HTMLMessageText(43, "ldam.cat"), LDAStatus::warning);
  return false;
}

// The counterpart for tasks that need the server stopped; requiring both tests would fail in
// either state.
bool LDAManageCMDHD::serverIsNotRunning() {
  if (!LDAServer::theServer()->isRunning()) return true;
  noticeInsteadOfWorkArea("lda_err.htm");
  status_.add(HTMLMessageText(234, "dirweb.cat"), LDAStatus::warning);
  return false;
}

bool LDAManageCMDHD::databaseIsConfigured() {
  if (LDADatabase::theDatabase()->configured()) return true;
  noticeInsteadOfWorkArea("lda_err.htm");
  status_.add(HTMLMessageText(46, "dirweb.cat"), LDAStatus::warning);
  return false;
}

// Zero supported version 3 ciphers counts as no SSL. The message is kept for the notice page and
// written once the work area exists.
bool LDAManageCMDHD::serverSupportsSSL() {
  if (LDASSL::theSSL()->V3CiphersSupported() != 0) return true;
  noticeInsteadOfWorkArea("lda_msg.htm");
  preconditionMessage_ = std::make_unique<HTMLMessageText>(140, "dirweb.cat");
  return false;
}

bool LDAManageCMDHD::serverIsMasterOrPeer() {
  if (!LDADatabase::theDatabase()->isReplica()) return true;
  noticeInsteadOfWorkArea("lda_err.htm");
  status_.add(HTMLMessageText(86, "dirweb.cat", LDAServer::theServer()->getHostName()),
              LDAStatus::warning);
  return false;
}

bool LDAManageCMDHD::actionIsNotBlocked() { return false; }

// ---- values between request, page and entry ------------------------------------------

std::string LDAManageCMDHD::firstValue(const std::string& attribute) const {
  std::string value;
  // Callers must have checked entry_. No blanks are cut here, so the comparing callers strip the
  // value themselves, and a missing attribute raises LDAAttributeNotFound.
  entry_->get_attribute(attribute).get_value(value, 1);
  return value;
}

// The fallback replaces a missing attribute, not an empty one: an attribute holding an empty value
// is shown empty.
void LDAManageCMDHD::setDocValueFromDirEntry(std::string field, std::string attribute,
                                             std::string fallback) {
  if (!entry_ || !workArea_) return;
  std::string value;
  try {
    value = firstValue(attribute);
  } catch (const LDAAttributeNotFound&) {
    value = fallback;
  }
  addTextValue(*workArea_, field, value);
}

// Compares text, not numbers: with number 1, " 1 " matches and "01" does not. There is no
// fallback, so a missing attribute raises; during putDocumentSubstitutionVariables, putEssentials
// catches that and the values after it are not filled in.
void LDAManageCMDHD::setMappedIntDocValueFromDirEntry(std::string field, std::string attribute,
                                                      int number, std::string ifEqual,
                                                      std::string otherwise) {
  if (!entry_ || !workArea_) return;
  const bool equal = stripped(firstValue(attribute)) == std::to_string(number);
  addTextValue(*workArea_, field, equal ? ifEqual : otherwise);
}

// Any value other than attributeA selects pageB, including one that is neither of the pair.
void LDAManageCMDHD::setMappedPairDocValueFromDirEntry(std::string field, std::string attribute,
                                                       std::string attributeA, std::string,
                                                       std::string pageA, std::string pageB) {
  if (!entry_ || !workArea_) return;
  const bool isA = stripped(firstValue(attribute)) == stripped(attributeA);
  addTextValue(*workArea_, field, isA ? pageA : pageB);
}

// Here the fallback does replace a blank field: "   " with fallback "0" sets "0". With an empty
// fallback the attribute is set to an empty value. The change stays in entry_ until a store step
// runs.
void LDAManageCMDHD::setPListValueToDirEntry(std::string field, std::string attribute,
                                             std::string fallback) {
  if (!entry_) return;
  std::string value = stripped(request_.value(field));
  if (value.empty() && !fallback.empty()) value = fallback;
  entry_->add_set_attribute(attribute, LDADirAttrValues(LDADirAttrValue(value)));
}

// A choice with a free value beside it. With pageValue "none" and number 0, the field "none" sets
// "0"; otherwise a second field of " 250 " sets "250". The first field is compared exactly, blanks
// included, and the second is not checked to be a number.
void LDAManageCMDHD::setMappedIntPListValueToDirEntry(std::string field, std::string attribute,
                                                      std::string pageValue, int number,
                                                      std::string, std::string secondField) {
  if (!entry_) return;
  const std::string value = request_.value(field) == pageValue
                                ? std::to_string(number)
                                : stripped(request_.value(secondField));
  entry_->add_set_attribute(attribute, LDADirAttrValues(LDADirAttrValue(value)));
}

// Anything but an exact pageA sets attributeB, so an unexpected field value also selects the
// second of the pair.
void LDAManageCMDHD::setMappedPairPListValueToDirEntry(std::string field, std::string attribute,
                                                       std::string attributeA,
                                                       std::string attributeB, std::string pageA,
                                                       std::string) {
  if (!entry_) return;
  const std::string value = request_.value(field) == pageA ? attributeA : attributeB;
  entry_->add_set_attribute(attribute, LDADirAttrValues(LDADirAttrValue(value)));
}

// Note the sense: true means the value is missing. Each failing call adds its own message, so
// joining calls with || reports just the first missing field.
bool LDAManageCMDHD::mandatoryValueNotPresent(std::string field, unsigned long number,
                                              std::string catalogue) {
  if (!stripped(request_.value(field)).empty()) return false;
  status_.add(HTMLMessageText(number, catalogue), LDAStatus::warning);
  return true;
}
