/*
 * Builds the store's two pages from what LDADatabase reports. The properties page reads its values
 * into members in prompt() and writes them to the work area in putEssentials(), while the overview
 * asks for its values only as it writes them. Both kinds of value land in the parts held by the
 * base page, so a missing part is passed over. An LDAException raised while values are placed or
 * changes applied becomes a message in status_, and the method still returns normally.
 */
#include "database_pages.h"

#include "database.h"
#include "web_trace.h"

void addPlainTextValue(HTMLData& document, const std::string& name, const std::string& value) {
  const HTMLRequestText text(name, value);
  document.add(&text);
}

// Inner blanks stay: for "  ab c " first is 2 and last is 5, so the four characters "ab c" remain.
// Text of blanks alone has to return early, because substr() throws when it is given npos as its
// start.
std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// ---- overview ---------------------------------------------------------------------

LDADBManageCMDHD::LDADBManageCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDADBManageCMDHD(request, status, "ldadbovw.htm", "") {
  // Set in the body because a delegating constructor cannot initialise members of its own. The
  // properties page uses the other constructor directly, so the flag stays false there and
  // putOverview() does not run for it.
  overview_ = true;
}

LDADBManageCMDHD::LDADBManageCMDHD(CGIEnvironment& request, const LDAStatus& status,
                                   const std::string& workArea, const std::string& workAreaTitle)
    : LDAManageCMDHD(request, status, "lda_ap.htm", workArea, workAreaTitle, "", "", "ldatsdb.htm",
                     "lda__ma.htm") {}

void LDADBManageCMDHD::getEssentials() {
  webtrace::Scope scope("LDADBManageCMDHD::getEssentials()");
  if (!LDADatabase::theDatabase()->configured()) {
    // The template names are emptied before the base method could use them, and the early return
    // skips that method along with the default for cancelURL_.
    taskSelectionsTemplate_.clear();
    workAreaTemplate_.clear();
    subTaskTemplate_.clear();
    otherTaskSelectionsTemplate_.clear();
    status_.add(HTMLMessageText(46, "dirweb.cat"), LDAStatus::warning);
    return;
  }
  LDAManageCMDHD::getEssentials();
  if (cancelURL_.empty()) cancelURL_ = "Action=" + request_.value("Action");
}

void LDADBManageCMDHD::putOverview() {
  if (!workArea_) return;
  try {
    LDADatabase* database = LDADatabase::theDatabase();
    addTextValue(*workArea_, "DBName", database->getDatabaseName());
    addTextValue(*workArea_, "DBInstance", database->getDatabaseInstance());
    // The set holds each suffix once and in sorted order, so the list reads the same each time and
    // no suffix is counted twice in the sum below.
    std::set<std::string> suffixes;
    database->getSuffixes(suffixes, false, false);
    std::string listed;
    // The separator goes before every suffix but the first: two give "o=a; o=b", one stands alone
    // and none leaves an empty value.
    for (const std::string& suffix : suffixes) listed += (listed.empty() ? "" : "; ") + suffix;
    addTextValue(*workArea_, "DBSuffixes", listed);
    // What the directory serves, counted from the server's databases (whether or not it
    // runs), apart from what the store holds.
    long long served = 0;
    for (const std::string& suffix : suffixes) served += database->servedEntries(suffix);
    addTextValue(*workArea_, "DBServedEntries", std::to_string(served));
    long long entries = 0;
    long long bytes = 0;
    // When statistics() returns false, neither value is added, so the zeros the counters start
    // with are not shown as if they were real figures.
    if (database->statistics(entries, bytes)) {
      addTextValue(*workArea_, "DBEntries", std::to_string(entries));
      // Rounds up to whole KiB: 1 byte and 1024 bytes both give 1, 1025 bytes give 2, and an empty
      // store gives 0.
      addTextValue(*workArea_, "DBSize", std::to_string((bytes + 1023) / 1024) + " KiB");
    }
  } catch (const LDAException& exception) {
    status_.add(exception);
  }
}

void LDADBManageCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDAManageCMDHD::putEssentials(document, token);
  // Comes before the check of taskSelections_, so an overview without that part still gets its
  // values.
  if (overview_) putOverview();
  if (!taskSelections_) return;
  try {
    if (LDADatabase::theDatabase()->isReplica()) {
      addTextValue(*taskSelections_, "IsReplica", "Replica");
      if (overview_ && workArea_) addTextValue(*workArea_, "IsReplica", "Replica");
    }
  } catch (const LDAException& exception) {
    status_.add(exception);
  }
}

// ---- properties ----------------------------------------------------------------------

LDADBPropGeneralCMDHD::LDADBPropGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDADBManageCMDHD(request, status, "ldadprop.htm", "Properties") {}

// The permission texts are the same ones isValid() compares with and the form sends back, so a
// change to one must be made in both. No exception is caught here; it passes to the caller.
void LDADBPropGeneralCMDHD::prompt() {
  webtrace::Scope scope("LDADBPropGeneralCMDHD::prompt()");
  LDADatabase* database = LDADatabase::theDatabase();
  name_ = database->getDatabaseName();
  instance_ = database->getDatabaseInstance();
  admin_ = database->getDatabaseAdmin();
  permission_ = database->isReadOnly() ? "Read_Only" : "Read_Write";
}

bool LDADBPropGeneralCMDHD::isValid(LDADoc&, const std::string&) {
  webtrace::Scope scope("LDADBPropGeneralCMDHD::isValid(LDADoc&,const IString&)");
  try {
    LDADatabase* database = LDADatabase::theDatabase();
    // Any text other than exactly "Read_Only", a missing field included, asks for read-write.
    const bool readOnly = request_.value("DBPermission") == "Read_Only";
    const std::string password = request_.value("Passwd_1");
    // Both passwords are checked before anything changes, so a refused form changes
    // nothing at all.
    if (!password.empty() && password != request_.value("Passwd_2")) {
      status_.add(HTMLMessageText(115, "dirweb.cat"), LDAStatus::warning);
      return false;
    }
    bool changed = false;
    // The mode is written only when it differs from the current one, so sending the form back
    // untouched ends in message 47.
    if (readOnly != database->isReadOnly()) {
      database->setReadOnly(readOnly);
      changed = true;
    }
    // An empty first password means that the password is kept. A filled one counts as a change
    // even if it equals the present password, since the two are not compared.
    if (!password.empty()) {
      database->setDatabasePW(password);
      changed = true;
    }
    if (changed) {
      status_.add(HTMLMessageText(192, "dirweb.cat"), LDAStatus::information);
    } else {
      status_.add(HTMLMessageText(47, "dirweb.cat"), LDAStatus::warning);
    }
  } catch (const LDAException& exception) {
    status_.add(exception);
  }
  return false;
}

// The base method fills "IsReplica" in the work area only for the overview, so it is added here
// for this page. The name, instance and administrator go in escaped; the permission is one of two
// fixed texts and needs no escaping.
void LDADBPropGeneralCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDADBManageCMDHD::putEssentials(document, token);
  if (failed_ || !workArea_) return;
  addPlainTextValue(*workArea_, "DBName", name_);
  addPlainTextValue(*workArea_, "DBInstance", instance_);
  addPlainTextValue(*workArea_, "DBAdmin", admin_);
  addTextValue(*workArea_, "DBPermission", permission_);
  try {
    if (LDADatabase::theDatabase()->isReplica()) addTextValue(*workArea_, "IsReplica", "Replica");
  } catch (const LDAException& exception) {
    status_.add(exception);
  }
}
