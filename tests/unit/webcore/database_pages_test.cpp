// The database, replica and replica configuration pages on the srvadmin double and a
// configuration file in a temporary home (the replication role lives there).
#include "database_pages.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_dir.h"
#include "connection.h"
#include "database.h"
#include "repcfg_pages.h"
#include "replica_pages.h"
#include "ssl.h"
#include "webcore_fixture.h"

namespace fs = std::filesystem;

namespace {

// Expected texts are looked up in the message catalogue by number, so a test pins which message is
// shown and with which substitutions, not its wording.
std::string catalogueText(unsigned number, HTMLMessageText::Substitution s1 = {},
                          HTMLMessageText::Substitution s2 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1, s2);
}

// A replica change saved, with the note that the managed server does not use replicas.
std::string savedReplicaText(unsigned number, HTMLMessageText::Substitution s1 = {}) {
  // Messages are nested: the numbered text, with its own substitution filled in, becomes the first
  // substitution of 274, and the note 276 becomes the second. savedReplicaText(48, "east")
  // therefore expects message 48 about "east" wrapped inside 274.
  return catalogueText(274, catalogueText(number, s1), catalogueText(276));
}

// The frame that a page road put into the document.
HTMLData& frameOf(LDADoc& document) {
  // The token has to be the one that run() hands to command(), because the page files its frame
  // under that name. A missing frame throws, since a reference cannot express "nothing there" and
  // the helpers below go straight on into the frame.
  HTMLData* frame = document.child(kTemplateHereToken);
  if (frame == nullptr) throw std::runtime_error("no page in the document");
  return *frame;
}

// Returns a marker in angle brackets when the status or the parameter is missing, so that a
// comparison fails with a readable value instead of dereferencing null. A child of another type
// than HTMLAppParam also counts as absent, because the cast then gives null.
std::string statusParameter(LDADoc& document, const std::string& name) {
  HTMLData* status = frameOf(document).child("Status");
  if (status == nullptr) return "<no status>";
  const auto* parameter = dynamic_cast<const HTMLAppParam*>(status->child(name));
  return parameter == nullptr ? "<absent>" : parameter->value();
}

std::string workAreaTemplate(LDADoc& document) {
  const auto* area = dynamic_cast<const LDADoc*>(frameOf(document).child("TaskWorkArea"));
  return area == nullptr ? "<none>" : area->templateName();
}

// Renders only the List part of the work area. Searches for a text that must not appear also
// succeed on "<no list>", so tests pair them with a text that has to be present or with a check of
// the template.
std::string listHtml(LDADoc& document) {
  HTMLData* area = frameOf(document).child("TaskWorkArea");
  if (area == nullptr || area->child("List") == nullptr) return "<no list>";
  return toString(*area->child("List"));
}

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A baseline replica with a simple bind on port 389; fields not set here keep the defaults of the
// double's struct. The password "stored" doubles as a marker: tests look for that word to prove
// that it was kept on save and left out of the HTML.
srvadmin_double::Replica storedReplica(const std::string& name, const std::string& host) {
  srvadmin_double::Replica replica;
  replica.name = name;
  replica.host = host;
  replica.bind_dn = "cn=master";
  replica.password = "stored";
  replica.port = 389;
  return replica;
}

// The pointer goes into the double's own list, so it is good only until that list changes. Call
// this again after each page run instead of keeping the result.
const srvadmin_double::Replica* findReplica(const std::string& name) {
  for (const auto& replica : srvadmin_double::state().replicas)
    if (replica.name == name) return &replica;
  return nullptr;
}

}  // namespace

// Every test gets a new fixture object and with it a new home directory, but the environment
// variables, the cached singletons and the srvadmin double belong to the whole process. SetUp and
// TearDown therefore put these back explicitly.
class DatabasePages : public WebCoreTest {
 protected:
  void SetUp() override {
    WebCoreTest::SetUp();
    fs::create_directories(home_ / "etc");
    // copy_file without options fails if the target exists, which holds here because the home is
    // new for each test. A test that needs the sample a second time has to ask for overwriting.
    fs::copy_file(LDA_SAMPLE_CONFIG, config());
    ::setenv("LDAPHOME", home_.c_str(), 1);
    ::setenv("REMOTE_USER", "cn=root", 1);
    ::setenv("HTTP_PW", "secret", 1);
    // The cached user, database and configuration connection may still hold what an earlier test
    // read. They are dropped after the file and the environment are in place, so that the next use
    // picks up this home.
    LDAUser::resetForTesting();
    LDADatabase::resetForTesting();
    LDAConnectionToCFG::theCFGConnection_delete();
    // These values describe a configured, running server. Tests for a stopped or unconfigured one
    // change single fields, for example by clearing the alias.
    auto& state = srvadmin_double::state();
    state.alias = "ldapdb";
    state.instance = "ldapinst";
    state.db_user = "dbadmin";
    state.db_password = "old";
    state.run_state = SLAPD_RUNNING;
  }
  void TearDown() override {
    // This runs while the temporary home still exists, because scratch_ is destroyed only after
    // TearDown. The environment is cleared as well, so that later tests in the same process do not
    // inherit this login or home.
    LDAConnectionToCFG::theCFGConnection_delete();
    LDADatabase::resetForTesting();
    ::unsetenv("REMOTE_USER");
    ::unsetenv("HTTP_PW");
    ::unsetenv("LDAPHOME");
    WebCoreTest::TearDown();
  }
  fs::path config() const { return home_ / "etc/slapd32.conf"; }
  // Adds a line to the master server entry of the configuration file.
  void addMasterLine(const std::string& line) {
    // The sample configuration has to contain the anchor line. The new line goes directly below
    // it, so with two calls the later line stands above the earlier one.
    std::string text = readFile(config());
    const std::string anchor = "objectclass: zorvex-slapdReplication\n";
    text.insert(text.find(anchor) + anchor.size(), line + "\n");
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Only
    // then is the connection dropped, which makes the next access read the changed file instead of
    // the values already loaded.
    std::ofstream(config()) << text;
    LDAConnectionToCFG::theCFGConnection_delete();
  }
  // A template, so that each page class can be passed as it is, whether by its concrete type or
  // through a base class reference. The token is the one that frameOf() looks up afterwards.
  template <class Page>
  void run(Page& page, LDADoc& document) {
    page.command(document, kTemplateHereToken);
  }

  // scratch_ has to be declared before home_: members are initialised in declaration order, and
  // home_ takes its value from scratch_.
  TempDir scratch_{"lda_db_pages_"};
  fs::path home_ = scratch_.path();
};

// ---- database pages ------------------------------------------------------------------

TEST_F(DatabasePages, PropertiesApplyPermissionAndPasswordOnlyWhenTheFormHolds) {
  // One row gives the posted form and the permission before it, then the expected message, the
  // permission and password afterwards, and how many calls changed the server.
  struct Case {
    const char* post;
    int readOnlyBefore;
    unsigned message;
    int readOnlyAfter;
    const char* passwordAfter;
    int setterCalls;
  };
  // A setter is called only for a value that differs. Row one asks for read-write while readonly
  // is already 0, so there is no call and the message is 47. In the fifth row the permission is
  // again unchanged and only the password is set, which makes one call in total.
  const Case cases[] = {
      {"Submit=1&DBPermission=Read_Write", 0, 47, 0, "old", 0},
      {"Submit=1&DBPermission=Read_Only", 0, 192, 1, "old", 1},
      // A mismatch changes nothing, not even the permission of the same form.
      {"Submit=1&DBPermission=Read_Only&Passwd_1=new", 0, 115, 0, "old", 0},
      {"Submit=1&DBPermission=Read_Only&Passwd_1=new&Passwd_2=other", 0, 115, 0, "old", 0},
      {"Submit=1&DBPermission=Read_Write&Passwd_1=new&Passwd_2=new", 0, 192, 0, "new", 1},
      // Absent or any other text than "Read_Only" asks for read-write.
      {"Submit=1", 1, 192, 0, "old", 1},
      {"Submit=1&DBPermission=read_only", 1, 192, 0, "old", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post);
    // The reset clears the call counts too; without it the third row would still see the call made
    // by the second. It also wipes what SetUp stored, so the server's description is filled in
    // again for each row.
    srvadmin_double::reset();
    auto& state = srvadmin_double::state();
    state.alias = "ldapdb";
    state.instance = "ldapinst";
    state.db_user = "dbadmin";
    state.db_password = "old";
    state.readonly = c.readOnlyBefore;
    state.run_state = SLAPD_RUNNING;
    CGIEnvironment request(c.post, "Action=DBPropertiesGeneral");
    LDADBPropGeneralCMDHD page(request, LDAStatus("database_properties", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), catalogueText(c.message));
    EXPECT_EQ(state.readonly, c.readOnlyAfter);
    EXPECT_EQ(state.db_password, c.passwordAfter);
    // Both counts are added, so a row that expects 0 proves that neither the permission nor the
    // password reached the server.
    EXPECT_EQ(srvadmin_double::calls("slapd_db_set_readonly") +
                  srvadmin_double::calls("slapd_db_reset_dbpw"),
              c.setterCalls);
    // The second pass shows the values now in force, and never a password.
    EXPECT_EQ(valueOf(*page.workAreaDocument(), "DBPermission"),
              c.readOnlyAfter != 0 ? "Read_Only" : "Read_Write");
    const std::string html = toString(*page.workAreaDocument());
    // The search is for the bare letters, so the work area may not contain "new" in any other word
    // either. The check runs for every row, also for those that post no password.
    EXPECT_EQ(html.find("new"), std::string::npos);
  }
}

TEST_F(DatabasePages, PropertiesShowTheStoreAndTheReplicaNote) {
  // The replica note depends on the configuration file and not on the double: a master DN in the
  // master server entry is enough to make the server a replica. The line must be there before the
  // page runs.
  addMasterLine("zorvex-slapdMasterDN: cn=update");
  CGIEnvironment request("", "Action=DBPropertiesGeneral");
  LDADBPropGeneralCMDHD page(request, LDAStatus("database_properties", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  const HTMLData& area = *page.workAreaDocument();
  EXPECT_EQ(page.workAreaDocument()->templateName(), "ldadprop.htm");
  EXPECT_EQ(toString(*area.child("DBName")), "ldapdb");
  EXPECT_EQ(toString(*area.child("DBInstance")), "ldapinst");
  EXPECT_EQ(toString(*area.child("DBAdmin")), "dbadmin");
  EXPECT_EQ(valueOf(area, "IsReplica"), "Replica");
  EXPECT_EQ(valueOf(*page.taskSelectionsDocument(), "IsReplica"), "Replica");
  EXPECT_EQ(page.cancelURL(), "Action=DBPropertiesGeneral");
}

TEST_F(DatabasePages, UnconfiguredStoreLeavesOnlyTheFrame) {
  // An empty alias is how the double expresses a server without a database. The pages must then
  // stop before building a work area or either selection list, and report message 46 in the status
  // alone.
  srvadmin_double::state().alias.clear();
  for (const char* action : {"DBManage", "DBPropertiesGeneral"}) {
    SCOPED_TRACE(action);
    CGIEnvironment request("", std::string("Action=") + action);
    // The properties page derives from the overview page, so one pointer type serves both and the
    // checks below are shared.
    std::unique_ptr<LDADBManageCMDHD> page;
    if (std::string(action) == "DBManage") {
      page = std::make_unique<LDADBManageCMDHD>(request,
                                                LDAStatus("database_overview", 0, "", "", ""));
    } else {
      page = std::make_unique<LDADBPropGeneralCMDHD>(
          request, LDAStatus("database_properties", 0, "", "", ""));
    }
    LDADoc document("", "");
    run(*page, document);
    EXPECT_EQ(page->workAreaDocument(), nullptr);
    EXPECT_EQ(page->taskSelectionsDocument(), nullptr);
    EXPECT_EQ(page->otherTaskSelectionsDocument(), nullptr);
    EXPECT_EQ(statusParameter(document, "message"), catalogueText(46));
    EXPECT_EQ(statusParameter(document, "severity"), "2");
  }
}

// The overview shows the store itself, not the navigation a second time.
TEST_F(DatabasePages, OverviewShowsTheStoreItsSuffixesSizeAndEntries) {
  // The values are chosen to show the formatting: two suffixes are joined with "; ", and 2048
  // bytes are 2048 / 1024 = 2 KiB.
  auto& state = srvadmin_double::state();
  state.trees = {"o=example", "ou=sub,o=example"};
  state.store_entries = 42;
  state.store_bytes = 2048;
  CGIEnvironment request("", "Action=DBManage");
  LDADBManageCMDHD page(request, LDAStatus("database_overview", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  const HTMLData& area = *page.workAreaDocument();
  EXPECT_EQ(toString(*area.child("DBName")), "ldapdb");
  EXPECT_EQ(toString(*area.child("DBInstance")), "ldapinst");
  EXPECT_EQ(toString(*area.child("DBSuffixes")), "o=example; ou=sub,o=example");
  EXPECT_EQ(toString(*area.child("DBEntries")), "42");
  EXPECT_EQ(toString(*area.child("DBSize")), "2 KiB");
  EXPECT_EQ(page.workAreaDocument()->templateName(), "ldadbovw.htm");

  srvadmin_double::script("slapd_db_statistics", SLAPD_NO_DATABASE);  // never made
  CGIEnvironment again("", "Action=DBManage");
  LDADBManageCMDHD second(again, LDAStatus("database_overview", 0, "", "", ""));
  LDADoc page2("", "");
  run(second, page2);
  // Without statistics the page leaves the entry count out instead of showing a zero, and it still
  // reports severity 0: a database that has not been created yet is not an error for the overview.
  EXPECT_EQ(second.workAreaDocument()->child("DBEntries"), nullptr);
  EXPECT_EQ(statusParameter(page2, "severity"), "0");
}

TEST_F(DatabasePages, OverviewCancelUrlDefaultsToItsAction) {
  {
    CGIEnvironment request("", "Action=DBManage");
    LDADBManageCMDHD page(request, LDAStatus("database_overview", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(page.cancelURL(), "Action=DBManage");
    EXPECT_EQ(page.workAreaDocument()->templateName(), "ldadbovw.htm");
    EXPECT_EQ(page.otherTaskSelectionsDocument()->templateName(), "ldatsdb.htm");
    // The sample configuration has no master DN, so the replica note is missing here; compare the
    // properties test, which adds one.
    EXPECT_EQ(valueOf(*page.taskSelectionsDocument(), "IsReplica"), "<absent>");
  }
  {
    // A cancel URL in the query wins over the default. It arrives percent-encoded, so
    // Action%3DIntro has to come back as Action=Intro.
    CGIEnvironment request("", "Action=DBManage&CancelURL=Action%3DIntro");
    LDADBManageCMDHD page(request, LDAStatus("database_overview", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(page.cancelURL(), "Action=Intro");
  }
}

// ---- replica pages ---------------------------------------------------------------------

namespace {

// A form that passes all checks, so a test that changes one field knows which check it triggers.
// The trailing 1 in the field names is the position of the replica in the form; the edit form
// continues with 2 for the next one.
const char* const kValidReplica =
    "Submit=1&Rep_CommonName1=east&Rep_HostName1=east.example&Rep_PortNumber1=389"
    "&Rep_Authentication1=Rep_Simple&Rep_UseSSL1=No&Rep_NoUpdateInterval1=Yes"
    "&Rep_UpdateInterval1=&Rep_BindDN1=cn%3Dmaster&Rep_Password1=pw&Rep_ConfirmPW1=pw";

// The valid form with one field replaced (or added).
std::string formWith(const std::string& field, const std::string& value) {
  // The key includes the leading "&" and the "=", so only a whole field name matches. Submit comes
  // first without "&" and cannot be replaced this way. The value goes in as given and must already
  // be URL-encoded: formWith("Rep_HostName1", "+++") posts three blanks.
  std::string form = kValidReplica;
  const std::string key = "&" + field + "=";
  const auto at = form.find(key);
  if (at == std::string::npos) return form + key + value;
  // The search starts one past the key's own "&" and finds the start of the next field. For the
  // last field, Rep_ConfirmPW1, there is none, and the form ends with the new value.
  const auto end = form.find('&', at + 1);
  return form.substr(0, at) + key + value + (end == std::string::npos ? "" : form.substr(end));
}

}  // namespace

TEST_F(DatabasePages, ReplicaFormChecksGiveOneMessageEach) {
  // range marks the messages that name the permitted limits; for these the expected text is built
  // with 1 and 65535 as substitutions.
  struct Case {
    const char* field;
    const char* value;
    unsigned message;
    bool range;
  };
  // Each row breaks one rule of the valid form. The encoded names are "a,b" and "a=b", and the
  // host "+++" decodes to blanks, which count as empty. 18446744073709551617 is 2^64 + 1, so a
  // 64-bit value that wraps would read it as port 1.
  const Case cases[] = {
      {"Rep_CommonName1", "", 66, false},
      {"Rep_CommonName1", "a%2Cb", 53, false},
      {"Rep_CommonName1", "a%3Db", 53, false},
      {"Rep_HostName1", "", 67, false},
      {"Rep_HostName1", "+++", 67, false},
      {"Rep_PortNumber1", "0", 164, true},
      {"Rep_PortNumber1", "65536", 164, true},
      {"Rep_PortNumber1", "12a", 164, true},
      {"Rep_PortNumber1", "", 164, true},
      {"Rep_PortNumber1", "-1", 164, true},
      // Would wrap into the range if read without an overflow check.
      {"Rep_PortNumber1", "18446744073709551617", 164, true},
      {"Rep_PortNumber1", "99999999999", 164, true},
      {"Rep_NoUpdateInterval1", "No", 70, false},
      {"Rep_UpdateInterval1", "x", 70, false},
      {"Rep_BindDN1", "", 65, false},
      {"Rep_Password1", "", 68, false},
      {"Rep_ConfirmPW1", "other", 54, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    std::string form = formWith(c.field, c.value);
    // The interval is looked at only when "no update interval" is No, so this row needs two
    // changes. The 20 is the length of "Rep_UpdateInterval1="; the field is empty in the valid
    // form, so replacing the name with name and value is enough.
    if (std::string(c.field) == "Rep_UpdateInterval1") {
      form = formWith("Rep_NoUpdateInterval1", "No");
      form.replace(form.find("Rep_UpdateInterval1="), 20, "Rep_UpdateInterval1=x");
    }
    CGIEnvironment request(form, "Action=DBReplicaAdd");
    LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    const std::string expected =
        c.range ? catalogueText(c.message, "1", "65535") : catalogueText(c.message);
    EXPECT_EQ(statusParameter(document, "message"), expected);
    EXPECT_EQ(statusParameter(document, "severity"), "2");
    // The count runs on over all rows, so 0 here means that none of the forms so far reached the
    // server: the checks come before the call.
    EXPECT_EQ(srvadmin_double::calls("slapd_db_create_replica"), 0);
    EXPECT_EQ(workAreaTemplate(document), "ldadra.htm");
    // The form comes back with the entered values and empty password fields.
    const std::string html = listHtml(document);
    EXPECT_EQ(html.find("VALUE=\"pw\""), std::string::npos) << html;
  }
}

TEST_F(DatabasePages, ReplicaFormLimitsAndOptionalParts) {
  struct Case {
    std::string form;
    bool created;
  };
  const Case cases[] = {
      {formWith("Rep_PortNumber1", "65535"), true},
      {formWith("Rep_PortNumber1", "1"), true},
      {formWith("Rep_PortNumber1", "%2065535%20"), true},  // blanks are stripped
      // A password is optional on edit only; an interval is ignored with "Yes".
      {formWith("Rep_UpdateInterval1", "junk"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // The list is emptied for each row, so that finding "east" proves that this row created it and
    // not the one before.
    srvadmin_double::state().replicas.clear();
    CGIEnvironment request(c.form, "Action=DBReplicaAdd");
    LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(findReplica("east") != nullptr, c.created);
  }
  // Interval digits that do not fit give 70 as well.
  std::string form = formWith("Rep_NoUpdateInterval1", "No");
  form.replace(form.find("Rep_UpdateInterval1="), 20, "Rep_UpdateInterval1=99999999999");
  CGIEnvironment request(form, "Action=DBReplicaAdd");
  LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  EXPECT_EQ(statusParameter(document, "message"), catalogueText(70));
}

TEST_F(DatabasePages, AddCreatesTheReplicaAndShowsTheList) {
  std::string form = formWith("Rep_Authentication1", "Rep_Kerberos");
  // The lengths 25 and 20 are those of the texts searched for, "Rep_NoUpdateInterval1=Yes" and
  // "Rep_UpdateInterval1=". Change a text and its length together, otherwise the following fields
  // are cut or left damaged.
  form.replace(form.find("Rep_NoUpdateInterval1=Yes"), 25, "Rep_NoUpdateInterval1=No");
  form.replace(form.find("Rep_UpdateInterval1="), 20, "Rep_UpdateInterval1=15");
  CGIEnvironment request(form, "Action=DBReplicaAdd");
  LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  EXPECT_EQ(statusParameter(document, "message"), savedReplicaText(48, "east"));
  EXPECT_EQ(statusParameter(document, "severity"), "1");
  EXPECT_EQ(workAreaTemplate(document), "ldadrl.htm");
  // The replica is read from the double and not from the page, which shows that the form's texts
  // were converted on the way: Rep_Kerberos became the flag 1 and "15" the number 15.
  const auto* stored = findReplica("east");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->host, "east.example");
  EXPECT_EQ(stored->bind_dn, "cn=master");
  EXPECT_EQ(stored->password, "pw");
  EXPECT_EQ(stored->kerberos, 1);
  EXPECT_EQ(stored->update_interval, 15);
  EXPECT_NE(listHtml(document).find("east.example"), std::string::npos);
}

TEST_F(DatabasePages, AddOfATakenNameIsMessage52) {
  // No replica is stored in this test, so message 52 can only come from the return code of the
  // create call. The form stays open with severity 2, so that another name can be entered.
  srvadmin_double::script("slapd_db_create_replica", 77);  // error id 14
  CGIEnvironment request(kValidReplica, "Action=DBReplicaAdd");
  LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  EXPECT_EQ(statusParameter(document, "message"), catalogueText(52));
  EXPECT_EQ(statusParameter(document, "severity"), "2");
  EXPECT_EQ(workAreaTemplate(document), "ldadra.htm");
  // Any other failure shows its own text.
  srvadmin_double::script("slapd_db_create_replica", 13);
  CGIEnvironment again(kValidReplica, "Action=DBReplicaAdd");
  LDADBReplicaAddCMDHD second(again, LDAStatus("replicas_add", 0, "", "", ""));
  LDADoc other("", "");
  run(second, other);
  EXPECT_EQ(statusParameter(other, "severity"), "3");
}

TEST_F(DatabasePages, AddFirstDisplayFollowsTheServersSecurity) {
  // Without Submit the form is only displayed, and it is filled in from the server's own settings:
  // the plain port 1389 at first, the secure port 1636 with the SSL choice ticked once the server
  // uses SSL.
  auto& state = srvadmin_double::state();
  state.port = 1389;
  state.secure_port = 1636;
  {
    CGIEnvironment request("", "Action=DBReplicaAdd");
    LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(page.data().port, 1389u);
    EXPECT_EQ(page.data().ssl, 0);
    EXPECT_NE(listHtml(document).find("NAME=\"Rep_PortNumber1\" VALUE=\"1389\""), std::string::npos)
        << listHtml(document);
  }
  state.security = SLAPD_SECURITY_SSL;
  // The security setting is cached after the first page, so it has to be dropped after the change
  // above; otherwise the second form would still offer 1389.
  LDASSL::resetForTesting();
  CGIEnvironment request("", "Action=DBReplicaAdd");
  LDADBReplicaAddCMDHD page(request, LDAStatus("replicas_add", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  EXPECT_EQ(page.data().port, 1636u);
  const std::string html = listHtml(document);
  EXPECT_NE(html.find("NAME=\"Rep_UseSSL1\" VALUE=\"Yes\" CHECKED"), std::string::npos) << html;
}

TEST_F(DatabasePages, EditSavesOnlyWhatDiffers) {
  auto& state = srvadmin_double::state();
  state.replicas = {storedReplica("east", "east.example")};
  // This form repeats the stored replica. It has no SSL field, which reads as no SSL, and two
  // empty password fields, which mean "keep the password"; neither may count as a change.
  const std::string same =
      "Submit=1&Rep_CommonName1=east&Rep_HostName1=east.example&Rep_PortNumber1=389"
      "&Rep_Authentication1=Rep_Simple&Rep_NoUpdateInterval1=Yes&Rep_BindDN1=cn%3Dmaster"
      "&Rep_Password1=&Rep_ConfirmPW1=";
  {
    CGIEnvironment request(same, "Action=DBReplicaEdit");
    LDADBReplicaEditCMDHD page(request, LDAStatus("replicas_edit", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), catalogueText(60));
    EXPECT_EQ(srvadmin_double::calls("slapd_db_modify_replica"), 0);
  }
  {
    std::string changed = same;
    // Only the host contains "east.example", which is 12 characters long; the name field holds
    // "east" alone and stays as it is, because it identifies the replica to modify.
    changed.replace(changed.find("east.example"), 12, "west.example");
    CGIEnvironment request(changed, "Action=DBReplicaEdit");
    LDADBReplicaEditCMDHD page(request, LDAStatus("replicas_edit", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), savedReplicaText(61));
    EXPECT_EQ(workAreaTemplate(document), "ldadrl.htm");
    ASSERT_NE(findReplica("east"), nullptr);
    EXPECT_EQ(findReplica("east")->host, "west.example");
    EXPECT_EQ(findReplica("east")->password, "stored");  // empty fields keep it
  }
}

TEST_F(DatabasePages, EditStopsAtTheFirstRefusedReplica) {
  auto& state = srvadmin_double::state();
  state.replicas = {storedReplica("a", "a.example"), storedReplica("b", "b.example")};
  // Replica a is valid and b has port 0. The replicas are checked and saved one after the other,
  // so a is already stored with its new host when b is refused, and that change is not taken back.
  const std::string form =
      "Submit=1&Rep_CommonName1=a&Rep_HostName1=new-a&Rep_PortNumber1=389"
      "&Rep_NoUpdateInterval1=Yes&Rep_BindDN1=cn%3Dmaster"
      "&Rep_CommonName2=b&Rep_HostName2=new-b&Rep_PortNumber2=0"
      "&Rep_NoUpdateInterval2=Yes&Rep_BindDN2=cn%3Dmaster";
  CGIEnvironment request(form, "Action=DBReplicaEdit");
  LDADBReplicaEditCMDHD page(request, LDAStatus("replicas_edit", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  EXPECT_EQ(statusParameter(document, "message"), catalogueText(164, "1", "65535"));
  EXPECT_EQ(findReplica("a")->host, "new-a");
  EXPECT_EQ(findReplica("b")->host, "b.example");
  EXPECT_EQ(workAreaTemplate(document), "ldadre.htm");
  // The edit form is shown again with every replica, passwords empty.
  const std::string html = listHtml(document);
  EXPECT_NE(html.find("NAME=\"Rep_HostName2\""), std::string::npos);
  EXPECT_EQ(html.find("stored"), std::string::npos);
}

TEST_F(DatabasePages, DeleteRemovesTheTickedReplicasInNameOrder) {
  auto& state = srvadmin_double::state();
  {
    state.replicas = {storedReplica("a", "h"), storedReplica("b", "h")};
    // A form without ticked replicas is answered with message 58, and nothing is removed.
    CGIEnvironment request("Submit=1", "Action=DBReplicaDelete");
    LDADBReplicaDeleteCMDHD page(request, LDAStatus("replicas_remove", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), catalogueText(58));
    EXPECT_EQ(state.replicas.size(), 2u);
  }
  {
    // The second removal fails: the first in name order is gone, whatever the form's order.
    state.replicas = {storedReplica("a", "h"), storedReplica("b", "h"), storedReplica("c", "h")};
    // The first delete call succeeds and the second returns 13. The form lists b before a, yet a
    // is gone and b remains, so the names were sorted before the calls and the work stopped at the
    // failure.
    srvadmin_double::script_sequence("slapd_db_delete_replica", {0, 13});
    CGIEnvironment request("Submit=1&Rep_CommonName=b&Rep_CommonName=a", "Action=DBReplicaDelete");
    LDADBReplicaDeleteCMDHD page(request, LDAStatus("replicas_remove", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(findReplica("a"), nullptr);
    EXPECT_NE(findReplica("b"), nullptr);
    EXPECT_EQ(statusParameter(document, "severity"), "3");
  }
  {
    state.replicas = {storedReplica("a", "h"), storedReplica("b", "h"), storedReplica("c", "h")};
    // The field name carries no number here: it is repeated once for each ticked replica, and the
    // values are collected from all occurrences.
    CGIEnvironment request("Submit=1&Rep_CommonName=b&Rep_CommonName=a", "Action=DBReplicaDelete");
    LDADBReplicaDeleteCMDHD page(request, LDAStatus("replicas_remove", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), savedReplicaText(59));
    ASSERT_EQ(state.replicas.size(), 1u);
    EXPECT_EQ(state.replicas[0].name, "c");
    EXPECT_EQ(workAreaTemplate(document), "ldadrl.htm");
  }
}

TEST_F(DatabasePages, ReplicaPreconditionsFailInOrder) {
  auto& state = srvadmin_double::state();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* notice;
    std::string message;
  };
  // The rows build on each other, because no arrangement is undone. The third server is stopped
  // and a replica, the fourth is also without a database, and each shows the notice of its newest
  // condition. This fixes the order of the checks: configured, replica, running, and only then
  // whether there are replicas to list.
  const std::vector<Case> cases = {
      {"no replicas", [] {}, "ldadrl.htm", catalogueText(71)},
      {"stopped", [&] { state.run_state = SLAPD_STOPPED; }, "ldasneed.htm",
       HTMLMessageText(43, "ldam.cat")},
      {"replica",
       [&] {
         state.run_state = SLAPD_STOPPED;
         addMasterLine("zorvex-slapdMasterDN: cn=u");
       },
       "lda_err.htm", ""},
      {"not configured", [&] { state.alias.clear(); }, "lda_err.htm", catalogueText(46)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The server object remembers the state it read, so it is dropped after each arrangement to
    // make the page ask again.
    LDAServer::resetForTesting();
    // The count is not reset between rows, so each row compares with its own starting value. Only
    // the first row passes all the checks and gets as far as asking for the list.
    const int listsBefore = srvadmin_double::calls("slapd_db_list_replicas");
    CGIEnvironment request("", "Action=DBReplicaList");
    LDADBReplicaListCMDHD page(request, LDAStatus("replicas_list", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(workAreaTemplate(document), c.notice);
    // An empty message means that the exact text is not compared; for the replica row the check
    // below looks for the word "replica" instead.
    if (!c.message.empty()) {
      EXPECT_EQ(statusParameter(document, "message"), c.message);
    }
    if (std::string(c.name) == "replica") {
      EXPECT_NE(statusParameter(document, "message").find("replica"), std::string::npos);
    }
    if (std::string(c.name) == "stopped") {
      EXPECT_EQ(valueOf(*page.workAreaDocument(), "isAdmin"), "Yes");
    }
    EXPECT_EQ(srvadmin_double::calls("slapd_db_list_replicas") > listsBefore,
              std::string(c.name) == "no replicas");
  }
}

TEST_F(DatabasePages, ReplicaValuesAreTextOnEveryView) {
  auto& state = srvadmin_double::state();
  auto hostile = storedReplica("<script>alert(1)</script>", "h\"><img src=x onerror=alert(2)>");
  hostile.bind_dn = "cn=<b>x</b>";
  // The name "a&b" tells single from double escaping: escaped once it reads a&amp;b, twice it
  // would read a&amp;amp;b.
  state.replicas = {hostile, storedReplica("a&b", "h")};
  struct Case {
    const char* action;
    // The lambdas return a new object as a plain pointer, and the loop hands it to a unique_ptr at
    // once. The common base class lets one loop check all three views.
    std::function<LDADBReplicaCMDHD*(CGIEnvironment&)> make;
  };
  const Case cases[] = {
      {"DBReplicaList",
       [](CGIEnvironment& r) {
         return new LDADBReplicaListCMDHD(r, LDAStatus("l", 0, "", "", ""));
       }},
      {"DBReplicaEdit",
       [](CGIEnvironment& r) {
         return new LDADBReplicaEditCMDHD(r, LDAStatus("e", 0, "", "", ""));
       }},
      {"DBReplicaDelete",
       [](CGIEnvironment& r) {
         return new LDADBReplicaDeleteCMDHD(r, LDAStatus("d", 0, "", "", ""));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    CGIEnvironment request("", std::string("Action=") + c.action);
    std::unique_ptr<LDADBReplicaCMDHD> page(c.make(request));
    LDADoc document("", "");
    run(*page, document);
    const std::string html = listHtml(document);
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>x"), std::string::npos) << html;
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos) << html;
    // Escaped once: the name comes back unchanged when the form is posted.
    EXPECT_EQ(html.find("&amp;amp;"), std::string::npos) << html;
    EXPECT_NE(html.find("a&amp;b"), std::string::npos) << html;
    EXPECT_EQ(valueOf(*page->workAreaDocument(), "NumReplicas"), "2");
  }
}

TEST_F(DatabasePages, ListShowsEachReplicaWithSeparators) {
  auto& state = srvadmin_double::state();
  auto b = storedReplica("b", "b.example");
  b.update_interval = 30;
  b.ssl = 1;
  // Stored as b, a on purpose: the page has to sort by name. With two replicas there is exactly
  // one separator, between them and not after the last.
  state.replicas = {b, storedReplica("a", "a.example")};
  CGIEnvironment request("", "Action=DBReplicaList");
  LDADBReplicaListCMDHD page(request, LDAStatus("replicas_list", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  const std::string html = listHtml(document);
  const auto a = html.find("a.example");
  const auto separator = html.find("<HR SIZE=\"1\" NOSHADE COLOR=\"#CCCCCC\">");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, separator);
  EXPECT_LT(separator, html.find("b.example"));
  EXPECT_EQ(html.find("<HR", separator + 1), std::string::npos);
  // The two bytes are the UTF-8 form of a no-break space, which keeps the number and its unit
  // together on one line.
  EXPECT_NE(html.find("30\xC2\xA0" + catalogueText(74)), std::string::npos);
  EXPECT_NE(html.find(catalogueText(207)), std::string::npos);
  // The field numbers follow the sorted order and not the stored one, so a is number 1 although b
  // was stored first.
  EXPECT_NE(html.find("NAME=\"Rep_CommonName1\" VALUE=\"a\""), std::string::npos) << html;
}

// ---- replica configuration ------------------------------------------------------------------

TEST_F(DatabasePages, PeerCannotBeMadeAReplica) {
  // A peer DN in the master server entry is enough to rule out the change of role: the choice page
  // is replaced by the error notice with message 116.
  addMasterLine("zorvex-slapdPeerDN: cn=peer");
  CGIEnvironment request("", "Action=RepConfigChoose");
  LDARepCfgChooseCMDHD page(request);
  LDADoc document("", "");
  run(page, document);
  EXPECT_EQ(workAreaTemplate(document), "lda_err.htm");
  EXPECT_EQ(statusParameter(document, "message"), catalogueText(116));
}

TEST_F(DatabasePages, ToReplicaChecksTheMasterSettings) {
  struct Case {
    const char* post;
    unsigned message;
    const char* severity;
    const char* pageAfter;
  };
  // Valid master settings without a referral. Rows that begin with "&" are appended to this text
  // and so test the referral alone; the other rows bring their own DN and passwords.
  const char* good = "MasterDN=cn%3Dupdate&Passwd_1=pw&Passwd_2=pw";
  const Case cases[] = {
      {"MasterDN=&Passwd_1=&Referral=", 208, "3", "ldacrep.htm"},
      {"MasterDN=cn%3Du&Passwd_1=pw&Referral=ldap%3A%2F%2Fm", 209, "3", "ldacrep.htm"},
      {"MasterDN=cn%3Du&Passwd_1=pw&Passwd_2=px&Referral=ldap%3A%2F%2Fm", 115, "3", "ldacrep.htm"},
      {"&Referral=", 210, "3", "ldacrep.htm"},
      {"&Referral=http%3A%2F%2Fx", 117, "3", "ldacrep.htm"},
      {"&Referral=ldapx%3A%2F%2Fx", 117, "3", "ldacrep.htm"},
      {"&Referral=LDAPS%3A%2F%2FX", 118, "2", "ldarmod.htm"},
      {"&Referral=ldap%3A%2F%2F", 211, "1", "ldarmod.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post);
    // A row that succeeds turns the configuration into a replica's, so the sample is copied back
    // before each row. Overwriting must be allowed because SetUp has already put the file there.
    fs::copy_file(LDA_SAMPLE_CONFIG, config(), fs::copy_options::overwrite_existing);
    LDAConnectionToCFG::theCFGConnection_delete();
    const std::string post =
        std::string("Submit=1&") + (c.post[0] == '&' ? std::string(good) + c.post : c.post);
    CGIEnvironment request(post, "Action=ConfigToReplica");
    LDARepCfgToReplicaCMDHD page(request, LDAStatus("configure_replica", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), catalogueText(c.message));
    EXPECT_EQ(statusParameter(document, "severity"), c.severity);
    EXPECT_EQ(workAreaTemplate(document), c.pageAfter);
    // Success is recognised by the page that follows: the modify page appears only when the
    // settings were saved, otherwise the form for becoming a replica is shown again.
    const bool stored = std::string(c.pageAfter) == "ldarmod.htm";
    // Dropping the connection makes isReplica() answer from the file that was written and not from
    // values still held in memory.
    LDAConnectionToCFG::theCFGConnection_delete();
    EXPECT_EQ(LDADatabase::theDatabase()->isReplica(), stored);
    const std::string file = readFile(config());
    // The password never lands in the file, or the page, in the clear.
    EXPECT_EQ(file.find("zorvex-slapdMasterPW: pw"), std::string::npos);
    EXPECT_EQ(toString(frameOf(document)).find("VALUE=\"pw\""), std::string::npos);
    if (stored) {
      EXPECT_NE(file.find("zorvex-slapdMasterDN: cn=update"), std::string::npos) << file;
      EXPECT_NE(file.find("zorvex-slapdMasterPW:"), std::string::npos) << file;
    }
  }
}

TEST_F(DatabasePages, ModifyChangesOrUndoesTheRole) {
  addMasterLine("zorvex-slapdMasterDN: cn=old");
  addMasterLine("zorvex-slapdMasterReferral: ldap://old.example");
  struct Case {
    const char* post;
    unsigned message;
    const char* pageAfter;
    bool replicaAfter;
  };
  // The rows share one configuration file and depend on their order. The first has no choice and
  // the second an empty DN, so both leave the role alone; the third changes the settings, and the
  // last undoes what the third wrote.
  const Case cases[] = {
      {"Submit=1", 23, "ldarmod.htm", true},
      {"Submit=1&Choice=UpdateDN&MasterDN=", 208, "ldarmod.htm", true},
      {"Submit=1&Choice=UpdateDN&MasterDN=cn%3Dnew&Passwd_1=p&Passwd_2=p&Referral=ldap%3A%2F%2Fnew",
       24, "ldarmod.htm", true},
      {"Submit=1&Choice=UndoReplica", 25, "ldacrep.htm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post);
    CGIEnvironment request(c.post, "Action=ModifyReplica");
    LDARepCfgModifyCMDHD page(request, LDAStatus("configure_replica", 0, "", "", ""));
    LDADoc document("", "");
    run(page, document);
    EXPECT_EQ(statusParameter(document, "message"), catalogueText(c.message));
    EXPECT_EQ(workAreaTemplate(document), c.pageAfter);
    LDAConnectionToCFG::theCFGConnection_delete();
    EXPECT_EQ(LDADatabase::theDatabase()->isReplica(), c.replicaAfter);
  }
  // Undoing has to remove the DN that the third row set, not merely switch the role off.
  EXPECT_EQ(readFile(config()).find("cn=new"), std::string::npos);
}

TEST_F(DatabasePages, ModifyPageEchoesTheRequestAsText) {
  addMasterLine("zorvex-slapdMasterDN: cn=old");
  // The DN decodes to "><script>x, which would end the attribute and open an element if it were
  // written out unescaped. The password has no confirmation, so the form comes back with the
  // entered values.
  CGIEnvironment request("Submit=1&Choice=UpdateDN&MasterDN=%22%3E%3Cscript%3Ex&Passwd_1=secret1",
                         "Action=ModifyReplica");
  LDARepCfgModifyCMDHD page(request, LDAStatus("configure_replica", 0, "", "", ""));
  LDADoc document("", "");
  run(page, document);
  const std::string html = toString(frameOf(document));
  // The whole frame is searched, the status included. The trailing x ties the match to the posted
  // value, so a script element of the page's own would not trip the check.
  EXPECT_EQ(html.find("<script>x"), std::string::npos);
  EXPECT_NE(html.find("&quot;&gt;&lt;script&gt;x"), std::string::npos) << html;
  EXPECT_EQ(html.find("secret1"), std::string::npos);
  EXPECT_EQ(valueOf(*page.workAreaDocument(), "Choice"), "UpdateDN");
}
