// Server run state, control, settings and activity, and the SSL settings, through the
// test double of srvadmin.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.h"
#include "model_fixture.h"

namespace fs = std::filesystem;

namespace {

using Server = ModelTest;
using Ssl = ModelTest;

// One server object is asked after each change of the double's state, so this also shows that the
// run state is read anew on each call and not remembered.
TEST_F(Server, RunStates) {
  struct Case {
    int library;
    LDAServer::RunStatus status;
  } cases[] = {{0, LDAServer::stopped},
               {1, LDAServer::starting},
               {2, LDAServer::running},
               {3, LDAServer::stopping},
               {7, LDAServer::starting}};  // anything else counts as starting
  for (const auto& c : cases) {
    srvadmin_double::state().run_state = c.library;
    EXPECT_EQ(LDAServer::theServer()->runStatus(), c.status) << c.library;
  }
  // From here the call itself returns 26. isRunning() must then throw: a failed question may not
  // pass for "not running".
  srvadmin_double::script("slapd_run_state", 26);
  try {
    LDAServer::theServer()->isRunning();
    FAIL();
  } catch (const LDAPAPIError& e) {
    EXPECT_EQ(e.errorId(), 38u);
    EXPECT_NE(e.text().find("slapd_run_state"), std::string::npos);
  }
}

// Restart is judged by how often the double's start and stop are called, since restart() gives no
// result of its own here. A server that is still stopping when the polls run out must not be
// started on top of the old one, so that case expects one stop and no start.
TEST_F(Server, Restart) {
  struct Case {
    const char* intent;
    int before;
    std::deque<int> polls;  // run states the polls after the stop see
    int starts, stops;
  } cases[] = {
      {"stopped: only started", SLAPD_STOPPED, {}, 1, 0},
      {"starting: left alone", SLAPD_STARTING, {}, 0, 0},
      {"running, stops at once", SLAPD_RUNNING, {SLAPD_STOPPED}, 1, 1},
      {"running, stops on the third poll",
       SLAPD_RUNNING,
       {SLAPD_STOPPING, SLAPD_STOPPING, SLAPD_STOPPED},
       1,
       1},
      {"running, never stops", SLAPD_RUNNING, std::deque<int>(11, SLAPD_STOPPING), 0, 1},
  };
  for (const auto& c : cases) {
    // Call counts add up in the double and the expectations are exact, so each case needs a clean
    // one.
    srvadmin_double::reset();
    auto& s = srvadmin_double::state();
    s.run_state = c.before;
    // Kept equal to the first poll so that the double's two sources of run states agree. The empty
    // check comes first because front() on an empty deque is undefined.
    s.state_after_stop = c.polls.empty() ? SLAPD_STOPPED : c.polls.front();
    // The first entry answers the look before the stop, and the polls follow it. "Stops on the
    // third poll" thus becomes running, stopping, stopping, stopped. The case that never stops has
    // 1 + 11 = 12 entries, more than the 11 calls allowed below, so the sequence does not run out.
    s.run_state_sequence = {c.before};
    s.run_state_sequence.insert(s.run_state_sequence.end(), c.polls.begin(), c.polls.end());
    LDAServer::theServer()->restart();
    EXPECT_EQ(srvadmin_double::calls("slapd_start"), c.starts) << c.intent;
    EXPECT_EQ(srvadmin_double::calls("slapd_stop"), c.stops) << c.intent;
    // The bound keeps the wait finite: one look before the stop leaves ten calls for the polls
    // after it.
    EXPECT_LE(srvadmin_double::calls("slapd_run_state"), 11) << c.intent;
  }
}

// Each setting is checked at both ends: the value that reaches the library, and the text read back
// from it. Checking the text alone would miss two conversions that are wrong in the same way.
TEST_F(Server, SettingsAndTheirTexts) {
  LDAServer* server = LDAServer::theServer();
  struct PwCase {
    const char* text;
    int library;
    const char* back;
  } pw[] = {{"sha", SLAPD_PW_SHA, "sha"},
            {"crypt", SLAPD_PW_CRYPT, "crypt"},
            {"none", SLAPD_PW_NONE, "none"},
            {"imask", SLAPD_PW_IMASK, "imask"},
            {"SHA", SLAPD_PW_IMASK, "imask"}};  // exact comparison
  for (const auto& c : pw) {
    server->set_PW_string(c.text);
    EXPECT_EQ(srvadmin_double::state().pw_encryption, c.library) << c.text;
    EXPECT_EQ(server->get_PW_string(), c.back) << c.text;
  }
  // A library value outside the known ones reads as imask, the same fallback that an unknown text
  // gets in the table above.
  srvadmin_double::state().pw_encryption = 9;
  EXPECT_EQ(server->get_PW_Encryption(), LDAServer::pw_imask);

  // Case matters here too: "V3" and "v3" are different settings. "v3" selects the lenient check
  // and comes back as "V3_lenient", so the text read is not always the text that was set.
  struct SchemaCase {
    const char* text;
    int library;
    const char* back;
  } schema[] = {{"none", SLAPD_SCHEMA_NONE, "none"},
                {"V2", SLAPD_SCHEMA_V2, "V2"},
                {"V3", SLAPD_SCHEMA_V3, "V3"},
                {"v3", SLAPD_SCHEMA_V3_LENIENT, "V3_lenient"}};
  for (const auto& c : schema) {
    server->set_schema_string(c.text);
    EXPECT_EQ(srvadmin_double::state().schema_check, c.library) << c.text;
    EXPECT_EQ(server->get_schema_string(), c.back) << c.text;
  }

  server->setPortNumber(1389);
  EXPECT_EQ(server->getPortNumber(), 1389);
  // All three are set before the first is read, with different values, so a setter that wrote to
  // another's field would show.
  server->setSearchSizeLimit(42);
  server->setSearchTimeLimit(7);
  server->setDbConnections(3);
  EXPECT_EQ(server->getSearchSizeLimit(), 42);
  EXPECT_EQ(server->getSearchTimeLimit(), 7);
  EXPECT_EQ(server->getDbConnections(), 3);

  // The message of this call carries the return code, while that of slapd_run_state in RunStates
  // carries the call's name.
  srvadmin_double::script("slapd_get_time_limit", 70);
  try {
    server->getSearchTimeLimit();
    FAIL();
  } catch (const LDAPAPIError& e) {
    EXPECT_EQ(e.errorId(), 32u);
    EXPECT_NE(e.text().find("70"), std::string::npos);  // not the call's name
  }
}

// A change of the administrator made through the console ends the sessions signed on
// as the administrator before it (the web key and sessions lie two folders up, as from
// the programs' folder); other users' stay.
TEST_F(Server, AnAdministratorChangeEndsTheAdministratorsSessions) {
  TempDir scratch("lda_admin_change_");
  const fs::path programs = fs::path(scratch.path()) / "web" / "cgi-bin";
  fs::create_directories(programs);
  // The current folder belongs to the whole process, so it has to be put back for the tests that
  // follow.
  const fs::path previous = fs::current_path();
  fs::current_path(programs);
  // Spelled with a capital on purpose: the cookie below is made for "cn=root", so its session ends
  // only if the two spellings are taken as one user.
  srvadmin_double::state().admin_dn = "cn=Root";
  const std::string before = "cn=root";
  const std::string admin = LDAUser::makeCookieValue(before, "old");
  const std::string clerk = LDAUser::makeCookieValue("cn=clerk,o=example", "pw");
  LDAServer::theServer()->setAdminDNPW("cn=new", "pw");
  EXPECT_EQ(srvadmin_double::state().admin_dn, "cn=new");
  // Both users are built after the change but before the folder is put back, because the key and
  // the sessions are found by a path relative to the current folder.
  const LDAUser oldAdmin("", "", admin);
  const LDAUser other("", "", clerk);
  fs::current_path(previous);
  EXPECT_EQ(oldAdmin.cookieState(), LDAUser::badCookie) << before;
  EXPECT_EQ(other.cookieState(), LDAUser::validCredentials);
}

TEST_F(Server, ActivitySnapshotOncePerRequest) {
  auto& s = srvadmin_double::state();
  s.run_state = SLAPD_RUNNING;
  s.current_time = "12:00";
  s.start_time = "09:00";
  s.threads = 4;
  s.total_connections = 17;
  s.entries_sent = 99;
  // Given out of order, with numbers 7, 3 and 5. The keys become "cn=b7", "cn=a3" and "cn=a5", so
  // the map yields 3, 5, 7.
  s.connection_list = {{7, "10.0.0.1:5000", "cn=b", "r", 3, 2},
                       {3, "10.0.0.2:5001", "cn=a", "write", 1, 1},
                       {5, "10.0.0.3:5002", "cn=a", "", 0, 0}};
  LDAServer* server = LDAServer::theServer();
  EXPECT_EQ(server->getCurrentThreads(), 4);
  EXPECT_EQ(server->getTotalConnections(), 17);
  EXPECT_EQ(server->getTotalEntriesSent(), 99);
  EXPECT_EQ(server->getStartTime(), "09:00");
  const auto& connections = server->getConnections();
  ASSERT_EQ(connections.size(), 3u);
  auto it = connections.begin();  // sorted by key: bound DN then number
  EXPECT_EQ(it->first, "cn=a3");
  // The states follow that order: "write" is writing, the empty text is other, and the short form
  // "r" is reading.
  EXPECT_EQ(it->second.state(), LDAConnection::writing);
  EXPECT_EQ((++it)->second.state(), LDAConnection::other);
  EXPECT_EQ((++it)->second.state(), LDAConnection::reading);
  // The five getters above share one snapshot, so their figures belong to the same moment.
  EXPECT_EQ(srvadmin_double::calls("slapd_snapshot_activity"), 1);
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);

  // A refresh and the read after it cost one more snapshot together, not one each.
  server->refreshActivityMetrics();
  server->getCurrentTime();
  EXPECT_EQ(srvadmin_double::calls("slapd_snapshot_activity"), 2);
}

TEST_F(Server, ActivityFailures) {
  // With the server stopped there is no activity to ask for, and the getter reports this as error
  // 43 instead of returning zero.
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  try {
    LDAServer::theServer()->getCurrentThreads();
    FAIL();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.errorId(), 43u);
  }
  // A failure after the snapshot was taken still frees it.
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  srvadmin_double::script("slapd_conn_act", 11);
  EXPECT_THROW(LDAServer::theServer()->getConnections(), LDAPAPIError);
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);
}

TEST_F(Ssl, SecurityAndAuthentication) {
  LDASSL* ssl = LDASSL::theSSL();
  struct Case {
    int library;
    LDASSL::Security security;
  } cases[] = {{SLAPD_SECURITY_NONE, LDASSL::SSL_off},
               {SLAPD_SECURITY_SSL, LDASSL::SSL_on},
               {SLAPD_SECURITY_SSL_ONLY, LDASSL::SSL_only}};
  for (const auto& c : cases) {
    srvadmin_double::state().security = c.library;
    EXPECT_EQ(ssl->getSecurity(), c.security);
    // Writing back what was just read must leave the library value unchanged, which ties the two
    // conversions together.
    ssl->setSecurity(c.security);
    EXPECT_EQ(srvadmin_double::state().security, c.library);
  }
  // Values outside the three known ones are refused in both directions, not mapped to a default as
  // the password encryption is.
  srvadmin_double::state().security = 0;
  EXPECT_THROW(ssl->getSecurity(), IInvalidParameter);
  EXPECT_THROW(ssl->setSecurity(static_cast<LDASSL::Security>(5)), IInvalidParameter);

  // The console's number is the library's plus one: -1, 0 and 1 become 0, 1 and 2. When the
  // library says the value is not set, the result is 0 and the 5 it left behind is ignored.
  struct AuthCase {
    int rc, library, authentication;
  } auth[] = {{0, 0, 1}, {0, 1, 2}, {0, -1, 0}, {SLAPD_NOT_SET, 5, 0}};
  for (const auto& c : auth) {
    srvadmin_double::reset();
    srvadmin_double::state().ssl_auth_type = c.library;
    if (c.rc != 0) srvadmin_double::script("slapd_get_ssl_auth_type", c.rc);
    EXPECT_EQ(ssl->getAuthType(), c.authentication) << c.library;
  }
  // Drops the "not set" answer scripted by the last case, which would hide the 4.
  srvadmin_double::reset();
  srvadmin_double::state().ssl_auth_type = 4;
  EXPECT_THROW(ssl->getAuthType(), IInvalidParameter);
  // Setting goes the other way, 1 to 0. A number too large is not refused: 7 is stored as 1, the
  // library value that reads back as 2.
  ssl->setAuthType(1);
  EXPECT_EQ(srvadmin_double::state().ssl_auth_type, 0);
  ssl->setAuthType(7);
  EXPECT_EQ(srvadmin_double::state().ssl_auth_type, 1);
}

TEST_F(Ssl, CipherSets) {
  LDASSL* ssl = LDASSL::theSSL();
  // 8448 is 256 + 8192, bits 8 and 13, so the v3 masks start at bit 8. The v2 masks start at bit
  // 0: 33 is 1 + 32.
  EXPECT_EQ(LDASSL::maskOf(LDASSL::V3CipherSet{LDASSL::v3_0, LDASSL::v3_5}), 8448);
  EXPECT_EQ(LDASSL::maskOf(LDASSL::V2CipherSet{LDASSL::v2_0, LDASSL::v2_5}), 33);
  ssl->setV3Ciphers({LDASSL::v3_1, LDASSL::v3_2});
  EXPECT_EQ(srvadmin_double::state().v3_ciphers, 512 + 1024);
  LDASSL::V3CipherSet got;
  ssl->getV3Ciphers(got);
  EXPECT_EQ(got, (LDASSL::V3CipherSet{LDASSL::v3_1, LDASSL::v3_2}));

  struct SupportedCase {
    int rc, mask, expected;
  } supported[] = {{0, 8448, 8448}, {SLAPD_NOT_SET, 5, 0}, {SLAPD_NOT_SUPPORTED, 5, 0}};
  for (const auto& c : supported) {
    srvadmin_double::reset();
    srvadmin_double::state().v3_ciphers_supported = c.mask;
    if (c.rc != 0) srvadmin_double::script("slapd_get_ssl_v3_ciphers_supported", c.rc);
    EXPECT_EQ(ssl->V3CiphersSupported(), c.expected) << c.rc;
  }
  srvadmin_double::reset();
  // The set still holds two ciphers from the read above, so an empty result proves that the getter
  // clears it before filling.
  srvadmin_double::script("slapd_get_ssl_v3_ciphers", SLAPD_NOT_SET);
  ssl->getV3Ciphers(got);
  EXPECT_TRUE(got.empty());

  LDASSL::V2CipherSet v2{LDASSL::v2_3};
  ssl->getV2Ciphers(v2);
  EXPECT_TRUE(v2.empty());
  // Asked twice so that a failure kept as an empty answer would show: the second call must throw
  // just like the first.
  for (int i = 0; i < 2; ++i) {
    try {
      ssl->getV2SupportedCiphers(v2);
      FAIL();
    } catch (const LDAPAPIError& e) {
      EXPECT_EQ(e.errorId(), 47u);
      EXPECT_EQ(e.returnCode(), -100);
    }
  }
}

TEST_F(Ssl, KeyDatabase) {
  LDASSL* ssl = LDASSL::theSSL();
  // The library's word for no key file is "none" and the console's is the empty text; both
  // directions are converted.
  srvadmin_double::state().keyring_name = "none";
  EXPECT_EQ(ssl->get_Kdb_Filename(), "");
  ssl->set_Kdb_Filename("");
  EXPECT_EQ(srvadmin_double::state().keyring_name, "none");
  ssl->set_Kdb_Filename("/etc/key.kdb");
  EXPECT_EQ(ssl->get_Kdb_Filename(), "/etc/key.kdb");
  srvadmin_double::state().keyring_password = "kdbpw";
  EXPECT_EQ(ssl->get_Kdb_Password(), "kdbpw");
  srvadmin_double::state().keyring_password = "changed behind our back";
  EXPECT_EQ(ssl->get_Kdb_Password(), "kdbpw");  // read once per process
  EXPECT_EQ(srvadmin_double::calls("slapd_get_ssl_keyring_pw"), 1);
  // A label longer than the first buffer is asked for again, not cut.
  srvadmin_double::state().certificate = std::string(3000, 'L');
  EXPECT_EQ(ssl->get_Kdb_Label().size(), 3000u);

  // The ending after the last dot is replaced, or ".sth" added if there is none. A dot counts only
  // in the file name itself: "/x.d/keyring" has no ending, although its folder holds a dot.
  struct StashCase {
    const char* key;
    const char* stash;
  } stash[] = {{"/x/server.kdb", "/x/server.sth"},
               {"/x/keyring", "/x/keyring.sth"},
               {"/x.d/keyring", "/x.d/keyring.sth"},
               {"a.b.kdb", "a.b.sth"}};
  for (const auto& c : stash) EXPECT_EQ(LDASSL::stashFileName(c.key), c.stash);

  // Key file paths beginning with "/" lie below the installation home.
  TempDir scratch("lda_kdb_");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "etc");
  ::setenv("LDAPHOME", dir.c_str(), 1);
  // Neither the key file nor its stash exists yet. The files are then added one at a time, so each
  // answer changes for a single reason.
  EXPECT_FALSE(LDASSL::kdb_Password_Is_Stashed("/etc/server.kdb"));
  std::ofstream((dir / "etc" / "server.kdb").string()) << "k";
  EXPECT_TRUE(LDASSL::kdb_File_Exists("/etc/server.kdb"));
  // The full path begins with "/" as well, so it must be recognised as already lying below the
  // home; putting the home in front again would name a file that does not exist.
  EXPECT_TRUE(LDASSL::kdb_File_Exists((dir / "etc" / "server.kdb").string()));  // full form
  EXPECT_FALSE(LDASSL::kdb_Password_Is_Stashed("/etc/server.kdb"));
  std::ofstream((dir / "etc" / "server.sth").string()) << "s";
  EXPECT_TRUE(LDASSL::kdb_Password_Is_Stashed("/etc/server.kdb"));
  EXPECT_FALSE(LDASSL::kdb_File_Exists("/etc"));  // a directory is no key file
  ::unsetenv("LDAPHOME");
}

}  // namespace
