// The LDIF configuration reader: the entries it reads for each caller kind, what it does
// with unknown attributes, the store back ends' configure lines and the finish.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "backend.h"
#include "config.h"
#include "rdbm_backend.h"
#include "server_fixture.h"

namespace {

// Feeds small LDIF texts, built from shared fragments, to read_config32 and checks the return
// code, the messages and traces, and the state it leaves in globals. A test starts with the
// cn=Configuration entry, adds further entries in parent-before-child order, and passes the whole
// through the fixture's read helper, which fixes the caller kind and the server flag. The
// fragments depend on their line ends: an attribute line can be added to the entry that is still
// open, and a leading line feed starts the next one. Tests that read several times call SetUp
// again between the reads.
const char kConfiguration[] =
    "version: 1\n\n"
    "dn: cn=Configuration\ncn: Configuration\nobjectclass: top\n"
    "zorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: secret\n";
// The leading line feed matters: kConfiguration ends inside its entry, so this makes the empty
// line that closes it. Attributes meant for cn=Configuration must therefore be added before
// kSchema. The last entry here is the parent of the stores that primary() writes.
const char kSchema[] =
    "\ndn: cn=Schemas, cn=Configuration\ncn: Schemas\nobjectclass: top\n"
    "\ndn: cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\ncn: Zorvex Lumeris\nobjectclass: top\n"
    "zorvex-slapdSchemaCheck: V3\n"
    "\ndn: cn=LDCF Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\ncn: LDCF Backends\n"
    "objectclass: top\n"
    "\ndn: cn=SchemaDB, cn=LDCF Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n"
    "cn: SchemaDB\nobjectclass: top\nzorvex-slapdSuffix: cn=schema\n"
    "\ndn: cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\ncn: RDBM Backends\n"
    "objectclass: top\n";
// Bare attribute lines without a dn, to be placed inside an entry that is already open. A leading
// empty line here would cut that entry in two.
const char kStore[] =
    "zorvex-slapdDbName: ldapdb\nzorvex-slapdDbUserID: ldapuser\nzorvex-slapdDbUserPW: pw\n"
    "zorvex-slapdDbInstance: inst\n";

// Text in more joins the directory entry itself, because no empty line comes before it. It must
// end with a line feed, or the next entry's leading one would merely end the attribute line and
// the two entries would run together.
std::string primary(const std::string& more = "") {
  return "\ndn: cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n"
         "cn: Directory\nobjectclass: top\nzorvex-slapdSuffix: o=example\n" +
         std::string(kStore) + more;
}

class LdifConfig : public ServerFixture {
 protected:
  // The defaults describe a bulk load outside the server, so tests of server-kind behaviour must
  // pass CALLER_SERVER, and the configure-line test also sets the server flag to 1.
  int read(const std::string& text, int kind = CALLER_MASSLOAD, int server = 0) {
    // The path string is a temporary that lives until the whole call has returned, so c_str()
    // stays valid while the file is read.
    return read_config32(write("slapd32.conf", text).c_str(), server, 0, 0, kind);
  }
};

// The expected list order is schema, primary store, change log, which is the order of the entries
// in the text. The ASSERT checks stop the test before a missing back end is dereferenced.
TEST_F(LdifConfig, ReadsTheStoreBackends) {
  const std::string changelog =
      "\ndn: cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n"
      "cn: Change Log\nobjectclass: top\nzorvex-slapdSuffix: cn=changelog\n"
      "zorvex-slapdChangeLogMaxEntries: 5\n" + std::string(kStore);
  ASSERT_EQ(read(std::string(kConfiguration) + kSchema + primary() + changelog), 0);
  Backend* schema = g_backends;
  ASSERT_NE(schema, nullptr);
  EXPECT_STREQ(schema->be_type, "ldcf");
  // Of cn=schema in the text, the value is put in upper case and the attribute name keeps its
  // case.
  EXPECT_STREQ(schema->be_suffix[0], "cn=SCHEMA") << "suffixes are rewritten at the finish";
  Backend* store = schema->be_next;
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->be_primary, 1);
  EXPECT_STREQ(store->be_suffix[0], "o=EXAMPLE");
  // The suffix array ends with a null pointer, so this proves that the single suffix line gave
  // exactly one suffix.
  EXPECT_EQ(store->be_suffix[1], nullptr);
  EXPECT_STREQ(store->be_root_dn, "cn=root");
  RdbmPrivate* p = rdbm_private(store);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->database, "ldapdb");
  EXPECT_EQ(p->password, "pw");
  Backend* log = store->be_next;
  ASSERT_NE(log, nullptr);
  EXPECT_STREQ(log->be_suffix[0], "cn=CHANGELOG");
  EXPECT_EQ(log->be_pb, nullptr) << "the change-log limit is for the server only";
  // The store's DN was checked above; these two entries name no administrator either and still get
  // the one from cn=Configuration.
  for (Backend* be : {schema, log})
    EXPECT_STREQ(be->be_root_dn, "cn=root") << be->be_type << ": every back end ends with the DNs";
  EXPECT_EQ(slapi_global.backends, g_backends);
}

// Both added lines belong to cn=Configuration. The valid port line comes after the unknown one, so
// finding 1389 proves that the reader skipped a line and did not leave the entry.
TEST_F(LdifConfig, UnknownAttributeIsReportedAndSkipped) {
  std::string text = kConfiguration;
  text += "zorvex-slapdFrobnicate: 1\nzorvex-slapdPort: 1389\n";
  ASSERT_EQ(read(text + kSchema), 0);
  ASSERT_NE(message(126), nullptr);
  EXPECT_EQ(message(126)->arguments.at(0), "zorvex-slapdFrobnicate");
  EXPECT_EQ(message(126)->arguments.at(1), "cn=Configuration");
  EXPECT_EQ(server_state().port, 1389) << "the reading went on";
}

// The second DN lands in the same entry as cn=root, so the reader meets a repeated single-valued
// setting and gives 1 instead of letting the last value win.
TEST_F(LdifConfig, TwoAdministratorDnsFail) {
  EXPECT_EQ(read(std::string(kConfiguration) + "zorvex-slapdAdminDN: cn=other\n" + kSchema), 1);
}

TEST_F(LdifConfig, MissingEntries) {
  EXPECT_EQ(read("version: 1\n\ndn: cn=Other\ncn: Other\nobjectclass: top\n"), 32);
  EXPECT_TRUE(has_message(125));
  // The test runner calls SetUp once per test, so it is repeated by hand to start the next read
  // from the fixture's initial state.
  SetUp();
  EXPECT_EQ(read(kConfiguration), 32) << "no schema entry";
  EXPECT_TRUE(traced("Error; missing definition for schema"));
  SetUp();
  // This entry has the administrator DN but no password line, and the schema is complete, so the
  // missing password is the one thing that can give 24.
  EXPECT_EQ(read("version: 1\n\ndn: cn=Configuration\ncn: Configuration\nobjectclass: top\n"
                 "zorvex-slapdAdminDN: cn=root\n" +
                 std::string(kSchema)),
            24);
  EXPECT_TRUE(has_message(24));
}

// The same text with an SSL entry gives 0 for massload and 118 for the server, so the difference
// comes from the caller kind alone. The third read drops the entry and shows that the server kind
// accepts the rest.
TEST_F(LdifConfig, CallerKindChoosesTheEntries) {
  const std::string ssl =
      "\ndn: cn=SSL, cn=Configuration\ncn: SSL\nobjectclass: top\nzorvex-slapdSecurity: ssl\n";
  EXPECT_EQ(read(std::string(kConfiguration) + ssl + kSchema, CALLER_MASSLOAD), 0)
      << "massload reads no SSL entry";
  SetUp();
  EXPECT_EQ(read(std::string(kConfiguration) + ssl + kSchema, CALLER_SERVER), 118);
  EXPECT_TRUE(has_message(158));
  SetUp();
  EXPECT_EQ(read(std::string(kConfiguration) + kSchema, CALLER_SERVER), 0);
  EXPECT_FALSE(server_state().replica) << "no master-server entry: not a replica";
}

// The master DN repeats cn=root while the passwords differ, so equal DNs are enough for result 80.
TEST_F(LdifConfig, MasterDnEqualToAdministratorDn) {
  const std::string master =
      "\ndn: cn=Master Server, cn=Configuration\ncn: Master Server\nobjectclass: top\n"
      "zorvex-slapdMasterDN: cn=root\nzorvex-slapdMasterPW: x\n";
  EXPECT_EQ(read(std::string(kConfiguration) + master + kSchema + primary(), CALLER_SERVER), 80);
  EXPECT_TRUE(has_message(159));
}

// In cn=Configuration an unknown attribute is skipped with result 0; in a store entry it is handed
// to the back end's configure function, whose refusal makes the whole read fail with 1.
TEST_F(LdifConfig, UnknownStoreAttributeReachesConfigure) {
  EXPECT_EQ(read(std::string(kConfiguration) + kSchema + primary("zorvex-slapdFrobnicate: a b\n")), 1);
  ASSERT_NE(message(161), nullptr);
  EXPECT_EQ(message(161)->arguments.at(2), "zorvex-slapdFrobnicate");
  // The schema back end heads the list, so be_next is the store that refused the line.
  EXPECT_NE(g_backends->be_next->be_config_result, 0);
}

TEST_F(LdifConfig, ServerModeConfigureLine) {
  const std::string log = dir_.file("record.log");
  // The plug-in is loaded during the read, so the variable that names its log must be set first.
  // It is removed straight after, before any check, so that it does not reach later tests.
  setenv("RECORDPLUG_LOG", log.c_str(), 1);
  const std::string event =
      "\ndn: cn=Event Notification, cn=Configuration\ncn: Event Notification\nobjectclass: top\n"
      "zorvex-slapdEnableEventNotification: FALSE\n";
  const int rc = read(std::string(kConfiguration) + event + kSchema +
                          primary("zorvex-slapdPlugin: database recordplug.dll record_init\n"
                                  "zorvex-slapdZzz: a \"b c\"\n"),
                      CALLER_SERVER, 1);
  unsetenv("RECORDPLUG_LOG");
  EXPECT_EQ(rc, 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The attribute name becomes the first argument and the quoted text stays one argument: a "b c"
  // arrives as a and b c, not as three words. LDIF input has no file and line to report, hence -
  // and 0.
  EXPECT_NE(text.str().find("config file=- line=0 mode=0 args=zorvex-slapdZzz|a|b c\n"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("mode=1 args=\n"), std::string::npos) << "the finishing call";
  // Plug-ins of this list may have no OID list, so oids starts as null at each step and is tested
  // before its first element is read.
  bool dn_extop = false;
  for (Slapi_PluginList* node = server_state().extended_ops; node != nullptr; node = node->next) {
    char** oids = nullptr;
    slapi_pblock_get(node->plugin, SLAPI_PLUGIN_EXT_OP_OIDLIST, &oids);
    dn_extop = dn_extop || (oids != nullptr && std::string(oids[0]) == "1.3.18.0.2.12.30");
  }
  EXPECT_TRUE(dn_extop) << "the built-in DN extended operation is registered in server mode";
}

// The three passwords of the master, peer and store lines share a prefix, so one search per trace
// covers them, and a second search covers the administrator's. The return code is left unchecked;
// the test needs at least one trace, or the loop would pass without checking anything.
TEST_F(LdifConfig, PasswordsNeverTraced) {
  const std::string master =
      "\ndn: cn=Master Server, cn=Configuration\ncn: Master Server\nobjectclass: top\n"
      "zorvex-slapdMasterDN: cn=master\nzorvex-slapdMasterPW: s3cr3tA\n"
      "zorvex-slapdPeerPW: s3cr3tB\n";
  read(std::string(kConfiguration) + master + kSchema +
           primary("zorvex-slapdDbUserPW: s3cr3tC\n"),
       CALLER_SERVER);
  ASSERT_FALSE(traces().empty());
  for (const std::string& t : traces()) {
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
    EXPECT_EQ(t.find("secret"), std::string::npos) << t;
  }
}

}  // namespace
