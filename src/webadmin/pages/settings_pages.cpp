/*
 * Runs eight configuration pages from tables of fields and a few page checks on top of one shared
 * base. A first display goes through defaultMethod, which reads the entry; a change goes through
 * submit, which puts the request into entry_, then reads the store, then applies the change. Both
 * finish in buildDoc. The state the steps share is entry_: validRequestDataRetrievedFromPlist
 * fills it from the request, and putDocumentSubstitutionVariables copies it into the work area.
 * Where the configuration refuses a value, a page's Refusal rows turn the attribute name into that
 * page's message.
 */
#include "settings_pages.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

#include <sys/stat.h>

#include "home.h"
#include "installation_files.h"
#include "list_rows.h"
#include "srvadmin.h"
#include "logs.h"
#include "ssl.h"
#include "web_trace.h"

namespace {

using Kind = LDASettingsCMDHD::Kind;
using Field = LDASettingsCMDHD::Field;
using Refusal = LDASettingsCMDHD::Refusal;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127. The text is taken by value, so the caller's string
// stays as it was.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// ---- the base ---------------------------------------------------------------------------

LDASettingsCMDHD::LDASettingsCMDHD(CGIEnvironment& request, const LDAStatus& status,
                                   const std::string& workArea,
                                   const std::string& otherTaskSelections,
                                   const std::string& entryDN)
    : LDAManageCMDHD(request, status, "lda_ap.htm", workArea, "", "", "", otherTaskSelections,
                     "lda__ma.htm") {
  // The entry is only made here. Its attributes are read later, once the preconditions hold, so a
  // page that cannot be used does not read its entry first.
  entry_ = wellknown::make(entryDN);
}

// A page whose constructor leaves notServed_ at 0, such as the referral list, gets the base class
// message. A page that sets it, such as event notification with 278, gets message 192 combined
// with that text.
void LDASettingsCMDHD::setProcessedSuccessfullyMsg() {
  if (notServed_ == 0) {
    LDAManageCMDHD::setProcessedSuccessfullyMsg();
    return;
  }
  status_.add(savedButNotServed(HTMLMessageText(192, "dirweb.cat"), notServed_),
              LDAStatus::information);
}

// The prompt is set only after a successful read. buildDoc stands outside the try block, so a
// failed precondition, a failed read and an LDAException all still give a page. An exception of
// another type passes out before buildDoc runs.
void LDASettingsCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDASettingsCMDHD::defaultMethod(LDADoc&,const IString&)");
  try {
    getEssentials();
    if (preConditionsMet()) {
      if (dataRetrievedFromBackingStore()) setPromptMsg();
    } else {
      preConditionsFailed_ = true;
    }
  } catch (LDAException& exception) {
    stdError(exception);
  }
  buildDoc(document, token);
}

void LDASettingsCMDHD::submit(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDASettingsCMDHD::submit(LDADoc&,const IString&)");
  try {
    getEssentials();
    if (preConditionsMet()) {
      // The order rests on short-circuit evaluation: a page check that returns false stops the
      // store from being read and the change from being made. A check that wants the stored values
      // on its refusal page must therefore read them itself, as the schema include list does.
      if (validRequestDataRetrievedFromPlist() && dataRetrievedFromBackingStore() &&
          requestProcessedSuccessfully()) {
        setProcessedSuccessfullyMsg();
      }
    } else {
      preConditionsFailed_ = true;
    }
  } catch (LDAException& exception) {
    stdError(exception);
  }
  buildDoc(document, token);
}

// A flag reads "Yes" for "True" in any case: the configuration file holds "TRUE" as often
// as "True". A missing attribute reads as the flag off and an empty number.
void LDASettingsCMDHD::putFields(const std::vector<Field>& fields) {
  // Without an entry or a work area there is nothing to copy from or to, so the fields are left
  // alone.
  if (!entry_ || !workArea_) return;
  for (const Field& field : fields) {
    const std::string value = strip_blanks(entry_->get_attribute_value(field.attribute));
    switch (field.kind) {
      case Kind::flag:
        // The third column is tested as a pointer, not as text: null gives "No", while "" is a
        // real value and gives an empty field. So " TRUE " shows "Yes", and "False" shows "No" in
        // the Kerberos table but nothing for AuditBind.
        addTextValue(*workArea_, field.field,
                     lowered(value) == "true" ? "Yes" : (field.noLimitField ? field.noLimitField
                                                                           : "No"));
        break;
      case Kind::limit:
        // Zero stands for no limit. A stored "0" gives "Yes" and the number "0", "50" gives "No"
        // and "50", and a missing attribute gives "No" and an empty number. The comparison is on
        // text, so "00" counts as a number.
        addTextValue(*workArea_, field.noLimitField, value == "0" ? "Yes" : "No");
        addTextValue(*workArea_, field.field, value);
        break;
      case Kind::text:
        addTextValue(*workArea_, field.field, value);
        break;
    }
  }
}

// Fields go into the entry in table order, and the first exception ends the loop. If the second of
// three fields throws, the first is already in entry_ and the third is not. That stays in memory,
// because the false returned here makes the page's check fail and submit stops before the change.
bool LDASettingsCMDHD::writeFields(const std::vector<Field>& fields) {
  try {
    for (const Field& field : fields) {
      switch (field.kind) {
        // The reverse of the mapping in putFields: "Yes" from the page becomes "True" in the
        // entry, whatever case the stored value had before.
        case Kind::flag:
          setMappedPairPListValueToDirEntry(field.field, field.attribute, "True", "False", "Yes",
                                            "No");
          break;
        case Kind::limit:
          // The no-limit field is looked at first. With "Yes" there the attribute becomes 0 and a
          // number typed beside it is ignored; otherwise the number field supplies the value.
          setMappedIntPListValueToDirEntry(field.noLimitField, field.attribute, "Yes", 0, "",
                                           field.field);
          break;
        case Kind::text:
          setPListValueToDirEntry(field.field, field.attribute, "");
          break;
      }
    }
    return true;
  } catch (const IException& exception) {
    setPListMappingError(exception);
    return false;
  }
}

// Both names are lowered, so the case in which the configuration reports an attribute does not
// matter. The first matching row decides. False means that no row matched and nothing was added to
// status_, which lets the caller tell the two outcomes apart.
bool LDASettingsCMDHD::refusalMessage(const std::vector<Refusal>& refusals,
                                      const std::string& attribute, const CFGAPIError& error) {
  const std::string refused = lowered(attribute);
  for (const Refusal& refusal : refusals) {
    if (lowered(refusal.attribute) != refused) continue;
    // Only rows marked as a range read the limits from the error. A message whose text has places
    // for a minimum and a maximum needs range set to true, or those places get no values.
    if (refusal.range) {
      status_.add(HTMLMessageText(refusal.message, "dirweb.cat", std::to_string(error.minimum()),
                                  std::to_string(error.maximum())),
                  LDAStatus::error);
    } else {
      status_.add(HTMLMessageText(refusal.message, "dirweb.cat"), LDAStatus::error);
    }
    return true;
  }
  return false;
}

// Changes nothing in the store; it only records pending values on entry_, which must be set. An
// empty box or an empty selection adds no pending value, so a submission with neither leaves the
// list as it is.
void LDASettingsCMDHD::writeListRequest(const std::string& attribute) {
  const std::string add = strip_blanks(request_.value("AddItem"));
  std::vector<std::string> remove;
  request_.value("RemoveList", remove);
  if (!add.empty()) entry_->add_attribute_with_values_to_add(attribute, add);
  if (!remove.empty()) entry_->add_attribute_with_values_to_remove(attribute, remove);
}

LDASettingsCMDHD::ListValues LDASettingsCMDHD::listValues(const std::string& attribute) const {
  ListValues values;
  if (!entry_) return values;
  // Each lookup has its own try block, so a missing attribute leaves only its own part empty. A
  // list with no current values can still have a value waiting to be added, and the page needs
  // that value to fill the box again.
  try {
    entry_->get_attribute(attribute).get_value(values.current);
  } catch (const LDAAttributeNotFound&) {
  }
  try {
    entry_->get_attribute_with_values_to_add(attribute).get_value(values.toAdd, 1);
  } catch (const LDAAttributeNotFound&) {
  }
  try {
    entry_->get_attribute_with_values_to_remove(attribute).get_value(values.toRemove);
  } catch (const LDAAttributeNotFound&) {
  }
  return values;
}

// ---- event notification ---------------------------------------------------------------------

namespace {

// For a limit the second name is the number field and the third the no-limit field. Both belong to
// one attribute, so the pair must stay in one row.
const std::vector<Field> kEventFields = {
    {Kind::flag, "EnableEventNotification", nullptr, "zorvex-slapdEnableEventNotification"},
    {Kind::limit, "MaxPerConnection", "NoMaxPerConnection", "zorvex-slapdMaxEventsPerConnection"},
    {Kind::limit, "MaxTotal", "NoMaxTotal", "zorvex-slapdMaxEventsTotal"},
};
// Keep these names in step with the limit rows of kEventFields. A limit without a row here gets no
// message from refusalMessage.
const std::vector<Refusal> kEventRefusals = {
    {"zorvex-slapdMaxEventsPerConnection", 80, true},
    {"zorvex-slapdMaxEventsTotal", 81, true},
};

}  // namespace

LDASvrEventNotificationCMDHD::LDASvrEventNotificationCMDHD(CGIEnvironment& request,
                                                           const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "SvrEventNotification.htm", "ldatssvr.htm",
                       wellknown::kEventNotification) {
  notServed_ = 278;
}

bool LDASvrEventNotificationCMDHD::validRequestDataRetrievedFromPlist() {
  return writeFields(kEventFields);
}

void LDASvrEventNotificationCMDHD::putDocumentSubstitutionVariables() { putFields(kEventFields); }

bool LDASvrEventNotificationCMDHD::attrSpecificMsgAddedToStatus(std::string attribute,
                                                                CFGAPIError error) {
  return refusalMessage(kEventRefusals, attribute, error);
}

// ---- transactions ---------------------------------------------------------------------------

namespace {

const std::vector<Field> kTransactionFields = {
    {Kind::flag, "TransactionEnable", nullptr, "zorvex-slapdTransactionEnable"},
    {Kind::limit, "MaxNumberTransactions", "NoMaxTransactions", "zorvex-slapdMaxNumOfTransactions"},
    {Kind::limit, "MaxNumberOperations", "NoMaxNumberOperations",
     "zorvex-slapdMaxOpPerTransaction"},
    {Kind::limit, "PendingTimeLimit", "NoPendingTimeLimit",
     "zorvex-slapdMaxTimeLimitOfTransactions"},
};
// Rows are found by attribute name, so their order and the order of the message numbers carry no
// meaning.
const std::vector<Refusal> kTransactionRefusals = {
    {"zorvex-slapdMaxNumOfTransactions", 187, true},
    {"zorvex-slapdMaxOpPerTransaction", 186, true},
    {"zorvex-slapdMaxTimeLimitOfTransactions", 188, true},
};

}  // namespace

LDATransactionsSettingsCMDHD::LDATransactionsSettingsCMDHD(CGIEnvironment& request,
                                                           const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "TransactionsSettings.htm", "ldatssvr.htm",
                       wellknown::kTransaction) {
  notServed_ = 279;
}

bool LDATransactionsSettingsCMDHD::validRequestDataRetrievedFromPlist() {
  return writeFields(kTransactionFields);
}

void LDATransactionsSettingsCMDHD::putDocumentSubstitutionVariables() {
  putFields(kTransactionFields);
}

bool LDATransactionsSettingsCMDHD::attrSpecificMsgAddedToStatus(std::string attribute,
                                                                CFGAPIError error) {
  return refusalMessage(kTransactionRefusals, attribute, error);
}

// ---- referral list ------------------------------------------------------------------------

namespace {

constexpr const char* kReferralAttribute = "zorvex-slapdReferral";

}  // namespace

LDAReferralListCMDHD::LDAReferralListCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "ReferralList.htm", "ldatssvr.htm", wellknown::kReferral) {}

// The page makes no check of its own and always lets submit go on. A bad referral is left for the
// configuration to refuse, which is answered with message 117.
bool LDAReferralListCMDHD::validRequestDataRetrievedFromPlist() {
  writeListRequest(kReferralAttribute);
  return true;
}

void LDAReferralListCMDHD::putDocumentSubstitutionVariables() {
  webtrace::Scope scope("LDAReferralListCMDHD::putDocumentSubstitutionVariables()");
  if (!workArea_) return;
  const ListValues values = listValues(kReferralAttribute);
  addTextValue(*workArea_, "AddItem", values.toAdd);
  // An empty list shows no table at all, not even its headings, but the count below is still
  // written as "0".
  if (!values.current.empty()) {
    HTMLContainer table = listrows::makeTable(
        {HTMLMessageText(180, "dirweb.cat"), HTMLMessageText(179, "dirweb.cat")}, false);
    for (const std::string& value : values.current) {
      // A value still pending for removal keeps its box ticked, so a user whose change failed does
      // not have to select the rows again.
      listrows::addRow(table, value, "", true, listrows::contains(values.toRemove, value));
    }
    workArea_->add(&table);
  }
  addTextValue(*workArea_, "RemovableCount", std::to_string(values.current.size()));
}

bool LDAReferralListCMDHD::attrSpecificMsgAddedToStatus(std::string attribute,
                                                        CFGAPIError error) {
  // The single row is built for this call only; one attribute can be refused here, and its message
  // carries no limits.
  return refusalMessage({{kReferralAttribute, 117, false}}, attribute, error);
}

// ---- schema checking ------------------------------------------------------------------------

namespace {

// The value is text and not a flag, so it passes between page and entry as a word of its own and
// is not mapped to "True" or "False".
const std::vector<Field> kSchemaFields = {
    {Kind::text, "schemacheck", nullptr, "zorvex-slapdSchemaCheck"},
};
constexpr const char* kIncludeAttribute = "zorvex-slapdIncludeSchema";

}  // namespace

LDASchemaSettingsCMDHD::LDASchemaSettingsCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "SchemaSettings.htm", "ldatssch.htm", wellknown::kSchema) {
  notServed_ = 275;
}

// This page and the include list work on the same entry. Each reads only its own attribute, so
// neither page loads the other's setting.
void LDASchemaSettingsCMDHD::retrieveRelevantDirEntryAttributes() {
  if (entry_) entry_->retrieve_attribute_from_ldap("zorvex-slapdSchemaCheck");
}

bool LDASchemaSettingsCMDHD::validRequestDataRetrievedFromPlist() {
  return writeFields(kSchemaFields);
}

void LDASchemaSettingsCMDHD::putDocumentSubstitutionVariables() { putFields(kSchemaFields); }

// ---- schema include list ----------------------------------------------------------------------

bool isSystemSchemaFile(const std::string& file) {
  static const char* const patterns[] = {"*v3.system.at", "*v3.system.oc", "*v3.ldapsyntaxes",
                                         "*v3.matchingrules", "*v3.modifiedschema"};
  const std::string name = lowered(file);
  // With flags 0 the star also matches slashes, so a full path is recognised by its ending.
  // "/etc/V3.System.AT" is lowered and matches the first pattern, while "v3.system.at.bak" does
  // not, because a pattern must match the whole name.
  return std::any_of(std::begin(patterns), std::end(patterns), [&name](const char* pattern) {
    return ::fnmatch(pattern, name.c_str(), 0) == 0;
  });
}

bool isIncludableSchemaFile(const std::string& value) {
  const std::string home = lda::installation_home(lda::HomeKey::server);
  const std::optional<std::string> file =
      lda::path_within(home, lda::resolve_home_path(value, home));
  struct stat info {};
  // The order matters: file must hold a path before it is dereferenced, and the mode in info means
  // something only after stat succeeds. A path outside the home, a missing file and a directory
  // all give false.
  return file && ::stat(file->c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         !lda::model::is_installation_own_path(*file);
}

LDASchemaIncListCMDHD::LDASchemaIncListCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "SchemaIncList.htm", "ldatssch.htm", wellknown::kSchema) {}

void LDASchemaIncListCMDHD::retrieveRelevantDirEntryAttributes() {
  if (entry_) entry_->retrieve_attribute_from_ldap(kIncludeAttribute);
}

// The page offers no box for a fixed file; a request that names one anyway is refused
// whole, and the page shows the entry as it stands with the value to add kept.
bool LDASchemaIncListCMDHD::validRequestDataRetrievedFromPlist() {
  std::vector<std::string> remove;
  request_.value("RemoveList", remove);
  for (const std::string& value : remove) {
    // Removals are checked before the file to add, so a request that breaks both rules gets only
    // message 214. The loop stops at the first fixed file it finds, and that one is named in the
    // message.
    if (!isSystemSchemaFile(value)) continue;
    // Returning false ends submit's chain before its own read, so the entry is read here;
    // otherwise the refusal page would have no current rows to show. The removals are not put into
    // the entry on this path.
    dataRetrievedFromBackingStore();
    const std::string add = strip_blanks(request_.value("AddItem"));
    if (!add.empty()) entry_->add_attribute_with_values_to_add(kIncludeAttribute, add);
    status_.add(HTMLMessageText(214, "dirweb.cat", value), LDAStatus::error);
    return false;
  }
  // A file the server cannot take is never saved: it would stop the server's next start.
  const std::string add = strip_blanks(request_.value("AddItem"));
  // An empty box skips this test and the schema check below, so a submission that only removes
  // files needs no valid file name.
  if (!add.empty() && !isIncludableSchemaFile(add)) {
    // Refused before anything reads it, so nothing of what the file holds is shown.
    dataRetrievedFromBackingStore();
    entry_->add_attribute_with_values_to_add(kIncludeAttribute, add);
    status_.add(HTMLMessageText(282, "dirweb.cat", add), LDAStatus::error);
    return false;
  }
  if (!add.empty()) {
    // The buffer starts filled with zeros, so a check that fails without writing a reason leaves
    // reason[0] at zero and the fixed text is used in its place.
    std::vector<char> reason(8192, '\0');
    int rc = slapd_check_schema_file(add.c_str(), reason.data(), reason.size());
    if (rc != SLAPD_SUCCESS) {
      dataRetrievedFromBackingStore();
      entry_->add_attribute_with_values_to_add(kIncludeAttribute, add);
      status_.add(HTMLMessageText(245, "dirweb.cat", add,
                                  reason[0] != '\0' ? std::string(reason.data())
                                                     : "the server cannot check it"),
                  LDAStatus::error);
      return false;
    }
  }
  // Reached only when the checks above have passed, so the removals and the new file become
  // pending together or not at all.
  writeListRequest(kIncludeAttribute);
  return true;
}

void LDASchemaIncListCMDHD::putDocumentSubstitutionVariables() {
  webtrace::Scope scope("LDASchemaIncListCMDHD::putDocumentSubstitutionVariables()");
  if (!workArea_) return;
  const ListValues values = listValues(kIncludeAttribute);
  addTextValue(*workArea_, "AddItem", values.toAdd);
  bool anyRemovable = false;
  if (!values.current.empty()) {
    HTMLContainer table = listrows::makeTable(
        {HTMLMessageText(182, "dirweb.cat"), HTMLMessageText(178, "dirweb.cat"),
         HTMLMessageText(179, "dirweb.cat")},
        true);
    const std::string fixedNote = HTMLMessageText(126, "dirweb.cat");
    for (const std::string& value : values.current) {
      const bool fixed = isSystemSchemaFile(value);
      anyRemovable = anyRemovable || !fixed;
      // A fixed file gets the note and no box; other files get a box and no note. A file that is
      // both fixed and listed for removal therefore still cannot be selected.
      listrows::addRow(table, value, fixed ? fixedNote : listrows::kNoNote, !fixed,
                       listrows::contains(values.toRemove, value));
    }
    workArea_->add(&table);
  } else {
    status_.add(HTMLMessageText(194, "dirweb.cat"), LDAStatus::information);
  }
  // This is a mark and not a count, unlike the field of the same name on the referral page. Five
  // fixed files alone give "1", one more file of the user's own turns it to "0", and an empty list
  // gives "1".
  addTextValue(*workArea_, "RemovableCount", anyRemovable ? "0" : "1");
}

bool LDASchemaIncListCMDHD::attrSpecificMsgAddedToStatus(std::string attribute,
                                                         CFGAPIError error) {
  return refusalMessage({{kIncludeAttribute, 124, false}}, attribute, error);
}

// ---- certificate revocation list server ---------------------------------------------------------

namespace {

// The password has no row here on purpose of display: putFields shows what the table lists, so a
// row for it would put the stored password on the page.
const std::vector<Field> kCrlFields = {
    {Kind::text, "ServerName", nullptr, "zorvex-slapdLdapCrlHost"},
    {Kind::text, "ServerPort", nullptr, "zorvex-slapdLdapCrlPort"},
    {Kind::text, "BindDN", nullptr, "zorvex-slapdLdapCrlUser"},
};
const std::vector<Refusal> kCrlRefusals = {
    {"zorvex-slapdLdapCrlUser", 143, false},
    {"zorvex-slapdLdapCrlPort", 145, true},
    {"zorvex-slapdLdapCrlHost", 147, false},
};

}  // namespace

LDASvrSSLCertRevCMDHD::LDASvrSSLCertRevCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "SvrSSLCertRev.htm", "ldatssl.htm", wellknown::kCrl) {}

bool LDASvrSSLCertRevCMDHD::preConditionsMet() {
  // Without SSL support the method leaves at once, before the message and templates below are set.
  if (!serverSupportsSSL()) return false;
  unsigned long message = 151;
  try {
    // The authentication mode belongs to the SSL entry, so a second entry is read and entry_ is
    // not touched. Message 151 stands for a mode other than "serverclientauth"; a failed read
    // switches to 140, so the user can tell a wrong setting from one that could not be read.
    std::unique_ptr<LDAWellKnownDirEntry> ssl = wellknown::make(wellknown::kSsl);
    ssl->retrieve_attributes_from_ldap();
    if (lowered(strip_blanks(ssl->get_attribute_value("zorvex-slapdSslAuth"))) ==
        "serverclientauth") {
      return true;
    }
  } catch (const IException&) {
    message = 140;
  }
  // The work area becomes the message page and the other two templates are emptied, so no form is
  // offered. The caller then marks the precondition as failed and still builds the page.
  workAreaTemplate_ = "lda_msg.htm";
  subTaskTemplate_.clear();
  taskSelectionsTemplate_.clear();
  preconditionMessage_ = std::make_unique<HTMLMessageText>(message, "dirweb.cat");
  return false;
}

// The password goes from the request into the entry as it was typed; it is never shown.
bool LDASvrSSLCertRevCMDHD::validRequestDataRetrievedFromPlist() {
  if (!writeFields(kCrlFields)) return false;
  entry_->add_set_attribute("zorvex-slapdLdapCrlPassword", request_.value("Password"));
  // These checks run after the values are in entry_, so what was typed is there when the page is
  // built again. They stop at the first gap: with the port and the bind name both missing, only
  // message 146 is given.
  if (mandatoryValueNotPresent("ServerName", 148, "dirweb.cat")) return false;
  if (mandatoryValueNotPresent("ServerPort", 146, "dirweb.cat")) return false;
  if (mandatoryValueNotPresent("BindDN", 144, "dirweb.cat")) return false;
  if (mandatoryValueNotPresent("Password", 149, "dirweb.cat")) return false;
  // The comparison is exact, with no stripping, so "abc" and "abc " do not agree. It comes last,
  // when the password is known to be present.
  if (request_.value("Password") != request_.value("ConfirmPW")) {
    status_.add(HTMLMessageText(150, "dirweb.cat"), LDAStatus::warning);
    return false;
  }
  return true;
}

void LDASvrSSLCertRevCMDHD::putDocumentSubstitutionVariables() { putFields(kCrlFields); }

bool LDASvrSSLCertRevCMDHD::attrSpecificMsgAddedToStatus(std::string attribute,
                                                         CFGAPIError error) {
  return refusalMessage(kCrlRefusals, attribute, error);
}

// ---- Kerberos ---------------------------------------------------------------------------------

namespace {

const std::vector<Field> kKerberosFields = {
    {Kind::flag, "AuthenticationEnabled", nullptr, "zorvex-slapdKrbEnable"},
    {Kind::flag, "MapIds", nullptr, "zorvex-slapdKrbIdentityMap"},
    {Kind::text, "Realm", nullptr, "zorvex-slapdKrbRealm"},
    {Kind::text, "KeytabFile", nullptr, "zorvex-slapdKrbKeyTab"},
    {Kind::text, "AdminID", nullptr, "zorvex-slapdKrbAdminDN"},
};
const std::vector<Refusal> kKerberosRefusals = {
    {"zorvex-slapdKrbAdminDN", 152, false},
    {"zorvex-slapdKrbKeyTab", 154, false},
    {"zorvex-slapdKrbRealm", 157, false},
};

}  // namespace

LDASecurityKerberosCMDHD::LDASecurityKerberosCMDHD(CGIEnvironment& request,
                                                   const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "SecurityKerberos.htm", "ldatssec.htm",
                       wellknown::kKerberos) {
  notServed_ = 280;
}

bool LDASecurityKerberosCMDHD::validRequestDataRetrievedFromPlist() {
  // The values are written even when authentication is off, so a realm or key table can be stored
  // ahead of use. The three fields become mandatory only with "Yes", and only the first missing
  // one is reported, in the order realm, key table, administrator.
  if (!writeFields(kKerberosFields)) return false;
  if (request_.value("AuthenticationEnabled") != "Yes") return true;
  return !mandatoryValueNotPresent("Realm", 158, "dirweb.cat") &&
         !mandatoryValueNotPresent("KeytabFile", 155, "dirweb.cat") &&
         !mandatoryValueNotPresent("AdminID", 153, "dirweb.cat");
}

void LDASecurityKerberosCMDHD::putDocumentSubstitutionVariables() { putFields(kKerberosFields); }

bool LDASecurityKerberosCMDHD::attrSpecificMsgAddedToStatus(std::string attribute,
                                                            CFGAPIError error) {
  return refusalMessage(kKerberosRefusals, attribute, error);
}

// ---- audit log --------------------------------------------------------------------------------

namespace {

// The eight event boxes show "Yes" or the empty text (a flag's "noLimitField" holds its
// "off" page value); any value but "Yes" writes "False".
const std::vector<Field> kAuditFields = {
    {Kind::flag, "Audit", nullptr, "zorvex-audit"},
    {Kind::text, "AuditLog", nullptr, "zorvex-auditlog"},
    {Kind::flag, "AuditBind", "", "zorvex-auditbind"},
    {Kind::flag, "AuditUnbind", "", "zorvex-auditunbind"},
    {Kind::flag, "AuditSearch", "", "zorvex-auditsearch"},
    {Kind::flag, "AuditAdd", "", "zorvex-auditadd"},
    {Kind::flag, "AuditModify", "", "zorvex-auditmodify"},
    {Kind::flag, "AuditDelete", "", "zorvex-auditdelete"},
    {Kind::flag, "AuditModifyDN", "", "zorvex-auditmodifydn"},
    {Kind::flag, "AuditExtOpEvent", "", "zorvex-auditextopevent"},
    {Kind::flag, "AuditFailedOpOnly", nullptr, "zorvex-auditfailedoponly"},
};

}  // namespace

LDAALogSettingsCMDHD::LDAALogSettingsCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDASettingsCMDHD(request, status, "ALogSettings.htm", "ldatalog.htm", wellknown::kAudit) {}

bool LDAALogSettingsCMDHD::preConditionsMet() { return serverIsRunning(); }

void LDAALogSettingsCMDHD::setProcessedSuccessfullyMsg() {
  // Replaces the base version completely, so notServed_ has no effect on this page.
  status_.add(HTMLMessageText(193, "dirweb.cat"), LDAStatus::information);
}

bool LDAALogSettingsCMDHD::validRequestDataRetrievedFromPlist() {
  // The audit plug-in writes where this names: checked before anything is stored.
  const std::string path = request_.value("AuditLog");
  // An empty path is let through here because the mandatory check at the end answers it with its
  // own message. A refused path returns before writeFields, so none of the request's fields reach
  // the entry.
  if (!path.empty() && !LDALog::isAllowedPath(path, lda::model::LogKind::audit)) {
    status_.add(HTMLMessageText(242, "dirweb.cat", path), LDAStatus::error);
    return false;
  }
  if (!writeFields(kAuditFields)) return false;
  // The log path is required whether or not auditing is switched on: "No" for Audit with an empty
  // path is still refused.
  return !mandatoryValueNotPresent("AuditLog", 2, "dirweb.cat");
}

void LDAALogSettingsCMDHD::putDocumentSubstitutionVariables() { putFields(kAuditFields); }
