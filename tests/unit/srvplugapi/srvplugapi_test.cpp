// The plug-in interface: parameter blocks, the allocator, loading and driving a plug-in,
// fault injection, internal operations and the change-log calls.
#include <gtest/gtest.h>
#include <lber.h>

#include <map>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "dirclient_debug.h"
#include "srvplugapi_host.h"

namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

// Debug texts in the order they arrived. They accumulate over a whole test, so a test with several
// failures has to look for a different text each time.
std::vector<std::string> g_debug;
void debug_sink(unsigned int, const char* text) { g_debug.emplace_back(text); }

// Looks for a part of the text, since the plug-in's messages carry a prefix and a newline.
bool debug_said(const std::string& part) {
  for (const auto& text : g_debug)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// Gives each plug-in test an empty debug record with every message level on, and takes back the
// process-wide settings afterwards.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_debug.clear();
    dirclient_set_debug_sink(debug_sink);
    // With all bits set no level is filtered out, so a message reaches the sink whatever level it
    // is printed at.
    write_ldap_debug(0xFFFFFFFF);
  }
  void TearDown() override {
    // Cleared here because a failed ASSERT leaves the test body early, and an injected fault would
    // then hit the next test.
    slapi_host_clear_faults();
    dirclient_set_debug_sink(nullptr);
    write_ldap_debug(0);
  }

  // Takes the OIDs by value to get writable strings for argv. They are gone when this returns, and
  // the plug-in keeps working because echo_init has copied them. An empty list passes a count of
  // 0.
  Slapi_PBlock* load_echo(std::vector<std::string> oids) {
    std::vector<char*> argv;
    for (auto& oid : oids) argv.push_back(oid.data());
    return newPlugin(SLAPI_PLUGIN_TYPE_EXTENDEDOP, "echoplug.dll", "echo_init",
                     static_cast<int>(argv.size()), argv.data());
  }
};

// { INTEGER flag, OCTET STRING... } in BER.
std::string request_value(int flag, const std::vector<std::string>& texts) {
  // Flag 7 with "cn=a" and "o=x" encodes to 3 + 6 + 5 = 14 bytes of content and a two-byte header,
  // 16 in all.
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{i", flag);
  for (const auto& text : texts) ber_printf(ber, "s", text.c_str());
  ber_printf(ber, "}");
  struct berval* flat = nullptr;
  ber_flatten(ber, &flat);
  // The length is given explicitly because BER may contain zero bytes, at which a plain C string
  // would end.
  std::string bytes(flat->bv_val, flat->bv_len);
  ber_bvfree(flat);
  ber_free(ber, 1);
  return bytes;
}

// The echo answer: "flag:TEXT" per inner sequence.
std::vector<std::string> answer_texts(const struct berval* value) {
  // Steps through the outer sequence: the first call enters it and sets the cookie to its end, and
  // the later calls stop there with LBER_DEFAULT.
  std::vector<std::string> out;
  BerElement* ber = ber_init(const_cast<struct berval*>(value));
  ber_len_t length = 0;
  char* cookie = nullptr;
  for (ber_tag_t tag = ber_first_element(ber, &length, &cookie); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &length, cookie)) {
    ber_int_t code = 0;
    char* text = nullptr;
    // An element of another shape ends the walk, so the list comes out short and the caller's
    // comparison fails.
    if (ber_scanf(ber, "{ia}", &code, &text) == LBER_ERROR) break;
    out.push_back(std::to_string(code) + ":" + text);
    ber_memfree(text);
  }
  ber_free(ber, 1);
  return out;
}

// Reports through its return code what it received: 0 for a text record saying "hello", 1 for
// anything else and -1 without data.
int counting_audit(Slapi_PBlock* pb) {
  Slapi_AuditData* data = nullptr;
  if (slapi_pblock_get(pb, SLAPI_AUDIT_DATA, &data) != 0 || data == nullptr) return -1;
  auto* record = static_cast<AuditTextRecord*>(data->payload);
  // The record is read only once the type test has passed, since && stops at a mismatch.
  return data->type == SLAPI_AUDIT_TEXT && std::string(record->text) == "hello" ? 0 : 1;
}

// Stands for a back-end function; the tests compare its address and do not call it.
int bind_function(Slapi_PBlock*) { return 0; }

}  // namespace

TEST(ParameterBlock, IntsAndPointers) {
  Slapi_PBlock* pb = slapi_pblock_new();
  ASSERT_NE(pb, nullptr);
  int count = 3;
  char* argv[] = {const_cast<char*>("a"), nullptr};
  // An int is passed by its address, while a pointer value such as argv is passed as it is.
  EXPECT_EQ(slapi_pblock_set(pb, SLAPI_PLUGIN_ARG_COUNT, &count), 0);
  EXPECT_EQ(slapi_pblock_set(pb, SLAPI_PLUGIN_ARGV, argv), 0);
  count = 99;  // the block keeps its own copy of an int
  int got_count = 0;
  char** got_argv = nullptr;
  EXPECT_EQ(slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &got_count), 0);
  EXPECT_EQ(slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &got_argv), 0);
  EXPECT_EQ(got_count, 3);
  // The same address comes back, so the block stores the pointer and does not copy the array.
  EXPECT_EQ(got_argv, argv);
  // Both variables start with a value other than zero, to show that reading an id that was never
  // set succeeds and writes 0 or null.
  int never = 5;
  void* never_pointer = pb;
  EXPECT_EQ(slapi_pblock_get(pb, SLAPI_CL_MAXENTRIES, &never), 0);
  EXPECT_EQ(slapi_pblock_get(pb, SLAPI_CL_INFO, &never_pointer), 0);
  EXPECT_EQ(never, 0);
  EXPECT_EQ(never_pointer, nullptr);
  EXPECT_EQ(pblock_get_cached(pb, SLAPI_PLUGIN_ARG_COUNT, &got_count), 0);
  EXPECT_EQ(slapi_pblock_get(nullptr, SLAPI_PLUGIN_ARGV, &got_argv), -1);
  EXPECT_EQ(slapi_pblock_set(nullptr, SLAPI_PLUGIN_ARGV, argv), -1);

  // A fault applies to one id and one direction: with reading made to fail, writing the same id
  // still works.
  slapi_host_fail_pblock(SLAPI_PLUGIN_ARGV, SLAPI_HOST_FAIL_GET);
  EXPECT_EQ(slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &got_argv), -1);
  EXPECT_EQ(slapi_pblock_set(pb, SLAPI_PLUGIN_ARGV, argv), 0);
  slapi_host_fail_pblock(SLAPI_PLUGIN_ARGV, SLAPI_HOST_FAIL_SET);
  EXPECT_EQ(slapi_pblock_set(pb, SLAPI_PLUGIN_ARGV, argv), -1);
  slapi_host_clear_faults();
  // Reading works again once the faults are cleared, even after the refused write.
  EXPECT_EQ(slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &got_argv), 0);
  slapi_pblock_destroy(pb);
}

TEST(Allocator, InjectedExhaustion) {
  // One allocation is let through and the following ones fail, so the malloc succeeds while the
  // string copy and the new block give null.
  slapi_host_fail_allocations_after(1);
  void* first = slapi_ch_malloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(slapi_ch_strdup("x"), nullptr);
  EXPECT_EQ(slapi_pblock_new(), nullptr);
  slapi_host_clear_faults();
  slapi_ch_free(first);
  // Freeing null has to be harmless, as it is with free.
  slapi_ch_free(nullptr);
}

// The host loads the plug-in with its arguments and runs its extended operation.
TEST_F(PluginTest, RunsAnExtendedOperation) {
  // Two OIDs, so that the operation can be run by the second one here and by the first one further
  // down.
  Slapi_PBlock* plugin = load_echo({"1.3.6.1.4.1.99999.1", "1.3.6.1.4.1.99999.2"});
  ASSERT_NE(plugin, nullptr) << (g_debug.empty() ? "" : g_debug.back());
  int kind = 0;
  slapi_pblock_get(plugin, SLAPI_PLUGIN_KIND, &kind);
  EXPECT_EQ(kind, SLAPI_PLUGIN_TYPE_EXTENDEDOP);
  Slapi_PluginList* list = nullptr;
  ASSERT_EQ(newExtendedOp(nullptr, &list, plugin), 0);

  // The berval only points into this string, so the string has to live as long as the requests
  // that use it.
  std::string bytes = request_value(7, {"cn=a", "o=x"});
  struct berval value {
    bytes.size(), bytes.data()
  };
  Slapi_ExtendedResult result{};
  // The 0 here is the host's own code. What the plug-in returned is found in result.result.
  ASSERT_EQ(slapi_host_extended_operation(list, "1.3.6.1.4.1.99999.2", &value, nullptr, &result),
            0);
  EXPECT_EQ(result.handled, 1);
  EXPECT_EQ(result.result, 0);
  // On success the plug-in leaves its answer in the block and sends nothing itself.
  EXPECT_EQ(result.sent, 0);
  ASSERT_NE(result.oid, nullptr);
  EXPECT_STREQ(result.oid, "1.3.6.1.4.1.99999.2");
  ASSERT_NE(result.value, nullptr);
  EXPECT_EQ(answer_texts(result.value), (std::vector<std::string>{"7:CN=A", "7:O=X"}));
  // Released before the same variable takes the next result.
  slapi_host_extended_result_free(&result);

  // An unknown OID is no error for the host: the call still returns 0 and only handled tells.
  ASSERT_EQ(slapi_host_extended_operation(list, "1.2.3", &value, nullptr, &result), 0);
  EXPECT_EQ(result.handled, 0);  // no plug-in offers that OID

  // A fault on the response OID reaches the plug-in's failure branch.
  slapi_host_fail_pblock(SLAPI_EXT_OP_RET_OID, SLAPI_HOST_FAIL_SET);
  ASSERT_EQ(slapi_host_extended_operation(list, "1.3.6.1.4.1.99999.1", &value, nullptr, &result),
            0);
  EXPECT_EQ(result.result, 80);
  // Set because the plug-in's failure branch sends the LDAP result itself, with code 80.
  EXPECT_EQ(result.sent, 1);
  EXPECT_EQ(result.value, nullptr);
  EXPECT_TRUE(debug_said("cannot set the response"));
  slapi_host_extended_result_free(&result);
  // The list releases the plug-in's block too, so it is not destroyed separately.
  slapi_plugin_list_free(list);
}

// Faults on the initialisation's ids, and libraries or functions that are not there.
TEST_F(PluginTest, InitialisationFailures) {
  // Makes the plug-in's first step fail: echo_init cannot read its arguments, and newPlugin passes
  // the failure on as null.
  slapi_host_fail_pblock(SLAPI_PLUGIN_ARGV, SLAPI_HOST_FAIL_GET);
  EXPECT_EQ(load_echo({"1.2.3"}), nullptr);
  EXPECT_TRUE(debug_said("echo_init couldn't get init args"));
  slapi_host_clear_faults();
  // The function is the second value echo_init sets, so by then its OID list exists and its
  // clean-up branch runs.
  slapi_host_fail_pblock(SLAPI_PLUGIN_EXT_OP_FN, SLAPI_HOST_FAIL_SET);
  EXPECT_EQ(load_echo({"1.2.3"}), nullptr);
  EXPECT_TRUE(debug_said("echo_init couldn't set values"));
  slapi_host_clear_faults();
  // No OIDs give a count of 0, which echo_init refuses after reading its arguments without error.
  EXPECT_EQ(load_echo({}), nullptr);
  EXPECT_TRUE(debug_said("needs at least one OID"));
  EXPECT_EQ(newPlugin(2, "/no/such/plugin.so", "echo_init", 0, nullptr), nullptr);
  // Here the library itself loads and only the named function is missing, unlike the line above.
  EXPECT_EQ(newPlugin(2, "echoplug.dll", "no_such_init", 0, nullptr), nullptr);
  EXPECT_TRUE(debug_said("has no function no_such_init"));
}

TEST_F(PluginTest, AuditAndBackEndFunctions) {
  // This block is filled by hand, with no library loaded, to test the lists on their own.
  Slapi_PBlock* audit = slapi_pblock_new();
  ASSERT_EQ(slapi_pblock_set(audit, SLAPI_AUDIT_FN, reinterpret_cast<void*>(&counting_audit)), 0);
  Slapi_PluginList* audits = nullptr;
  ASSERT_EQ(insertAuditPlugin(&audits, audit), 0);
  AuditTextRecord record{0, 0, 1, const_cast<char*>("hello")};
  EXPECT_EQ(slapi_host_audit_event(audits, SLAPI_AUDIT_TEXT, &record), 0);
  // A block without an audit function is refused with 80 and stays the test's own, so it is
  // destroyed separately at the end.
  Slapi_PBlock* empty = slapi_pblock_new();
  EXPECT_EQ(insertAuditPlugin(&audits, empty), 80);  // no audit function

  // Only the address of this variable is used, to tell one back end from another.
  int backend = 0;
  SLAPI_FUNC* functions = nullptr;
  // No plug-in is registered for this back end yet, so there is nothing to collect.
  EXPECT_EQ(getAllPluginFuncs(&backend, SLAPI_PLUGIN_DB_BIND_FN, &functions), 80);
  ASSERT_EQ(
      slapi_pblock_set(audit, SLAPI_PLUGIN_DB_BIND_FN, reinterpret_cast<void*>(&bind_function)), 0);
  ASSERT_EQ(insertPlugin(&backend, audit), 0);
  // Gives a new null-terminated array of the functions found, which the caller frees with
  // slapi_ch_free.
  ASSERT_EQ(getAllPluginFuncs(&backend, SLAPI_PLUGIN_DB_BIND_FN, &functions), 0);
  EXPECT_EQ(functions[0], &bind_function);
  EXPECT_EQ(functions[1], nullptr);
  slapi_ch_free(functions);
  // The back end is known now, but its only plug-in has no add function, which gives 80 again.
  EXPECT_EQ(getAllPluginFuncs(&backend, SLAPI_PLUGIN_DB_ADD_FN, &functions), 80);
  slapi_plugin_list_free(audits);
  slapi_pblock_destroy(empty);
}

TEST(InternalOperations, SmallDirectory) {
  // The directory is shared by the whole process, so the test clears it before use and once more
  // at the end.
  slapi_host_directory_clear();
  char* classes[] = {const_cast<char*>("top"), const_cast<char*>("LDAPServer"), nullptr};
  char* names[] = {const_cast<char*>("changelog"), nullptr};
  LDAPMod object_class{LDAP_MOD_ADD, const_cast<char*>("objectclass"), {classes}};
  LDAPMod cn{LDAP_MOD_ADD, const_cast<char*>("cn"), {names}};
  LDAPMod* mods[] = {&object_class, &cn, nullptr};
  // Each internal operation returns a block of its own. This reads one int from it and destroys
  // it, so calls can be nested without a leak. The initial -1 matches none of the expected values.
  auto result_of = [](Slapi_PBlock* pb, int id) {
    int value = -1;
    slapi_pblock_get(pb, id, &value);
    slapi_pblock_destroy(pb);
    return value;
  };
  EXPECT_EQ(result_of(slapi_add_internal("cn=changelog", mods, nullptr, 0), SLAPI_INTERNAL_RESULT),
            0);
  // The DN differs from the first only in case, so it names the same entry.
  EXPECT_EQ(result_of(slapi_add_internal("CN=ChangeLog", mods, nullptr, 0), SLAPI_INTERNAL_RESULT),
            LDAP_ALREADY_EXISTS);
  EXPECT_EQ(result_of(slapi_add_internal("no dn", mods, nullptr, 0), SLAPI_INTERNAL_RESULT),
            LDAP_INVALID_DN_SYNTAX);
  // The stored value is LDAPServer, so the filter has to match without regard to case.
  EXPECT_EQ(result_of(slapi_search_internal("cn=changelog", LDAP_SCOPE_BASE,
                                            "(objectclass=LDAPSERVER)", nullptr, nullptr, 0),
                      SLAPI_INTERNAL_ENTRY_COUNT),
            1);
  // The entry exists but the filter rejects it: the count is 0, unlike the missing base below,
  // which is an error.
  EXPECT_EQ(result_of(slapi_search_internal("cn=changelog", LDAP_SCOPE_BASE, "(cn=other)", nullptr,
                                            nullptr, 0),
                      SLAPI_INTERNAL_ENTRY_COUNT),
            0);
  // A compound filter is refused by this small directory, even with valid parts.
  EXPECT_EQ(result_of(slapi_search_internal("cn=changelog", LDAP_SCOPE_BASE, "(&(a=b)(c=d))",
                                            nullptr, nullptr, 0),
                      SLAPI_INTERNAL_RESULT),
            LDAP_FILTER_ERROR);
  EXPECT_EQ(
      result_of(slapi_search_internal("cn=none", LDAP_SCOPE_BASE, nullptr, nullptr, nullptr, 0),
                SLAPI_INTERNAL_RESULT),
      LDAP_NO_SUCH_OBJECT);

  // Change-log entries are written below the suffix; a number in use answers 68.
  slapi_host_changelog_clear();
  EXPECT_EQ(slapi_delete_changelog("cn=a,o=x", "cn=changelog", "1", nullptr), 0);
  // Number 1 was taken by the delete above, and the kind of change makes no difference to that.
  EXPECT_EQ(slapi_modify_changelog("cn=a,o=x", mods, "cn=changelog", "1", nullptr),
            LDAP_ALREADY_EXISTS);
  EXPECT_EQ(slapi_modifyrdn_changelog("cn=a,o=x", 1, "cn=b", "cn=changelog", "2", nullptr), 0);
  EXPECT_EQ(slapi_update_changelog_counters(3, 2), 0);
  EXPECT_EQ(slapi_host_entry_exists("changenumber=2,cn=changelog"), 1);
  // One level below the suffix there are entries 1 and 2. The suffix entry itself is outside this
  // scope, and the refused modify added nothing.
  EXPECT_EQ(result_of(slapi_search_internal("cn=changelog", LDAP_SCOPE_ONELEVEL, nullptr, nullptr,
                                            nullptr, 0),
                      SLAPI_INTERNAL_ENTRY_COUNT),
            2);
  EXPECT_EQ(result_of(slapi_delete_internal("changenumber=1,cn=changelog", nullptr, 0),
                      SLAPI_INTERNAL_RESULT),
            0);
  // The second delete of the same entry finds it gone.
  EXPECT_EQ(result_of(slapi_delete_internal("changenumber=1,cn=changelog", nullptr, 0),
                      SLAPI_INTERNAL_RESULT),
            LDAP_NO_SUCH_OBJECT);
  // Four change-log calls were made: delete, modify, modify RDN and counters. The refused modify
  // counts as well, with its rc of 68, while the internal deletes do not.
  ASSERT_EQ(slapi_host_changelog_count(), 4);
  EXPECT_STREQ(slapi_host_changelog_call(0), "delete changenumber=1,cn=changelog dn=cn=a,o=x rc=0");
  EXPECT_STREQ(slapi_host_changelog_call(1),
               "modify changenumber=1,cn=changelog dn=cn=a,o=x mods=2 rc=68");
  EXPECT_STREQ(slapi_host_changelog_call(3), "counters next=3 count=2");

  int backend = 0;
  // The suffix is matched without regard to case, both here and in the lookup. Again only the
  // address of the variable matters.
  slapi_host_set_changelog_backend("cn=ChangeLog", &backend);
  EXPECT_EQ(slapi_cl_get_be("CN=changelog"), &backend);
  EXPECT_EQ(slapi_cl_get_be("cn=other"), nullptr);
  slapi_host_directory_clear();
}

// What a change-log entry hands its suffix's handler: the change as the store keeps it.
std::map<std::string, std::string> g_written;
// The values arrive as one flat list of name, value, name, value, ended by a null name, hence the
// step of two. A repeated name has its values joined together.
int capture_add(void*, const char*, const char*, const char* const* values) {
  // Leaves only the latest entry in the map, so an attribute of an earlier change cannot pass for
  // part of this one.
  g_written.clear();
  for (const char* const* v = values; v[0] != nullptr; v += 2) g_written[v[0]] += v[1];
  return 0;
}
int capture_remove(void*, const char*) { return 0; }
// Every search succeeds with no entries found.
int capture_search(void*, const char*, int, const char*, const char*, int* count) {
  *count = 0;
  return 0;
}

TEST(InternalOperations, ChangeLogEntriesCarryTheChange) {
  // The functions take the place of the built-in directory for this suffix. The null first member
  // is their context, which none of them uses.
  const Slapi_SuffixHandler handler{nullptr, capture_add, capture_remove, capture_search};
  ASSERT_EQ(slapi_host_set_suffix_handler("cn=changelog", &handler), 0);
  // Writable arrays, because LDAPMod takes non-const pointers. The line break in the last one is
  // what forces base64: the bytes 61 0a 62 become YQpi.
  char cn[] = "cn", description[] = "description", ann[] = "Ann", two_lines[] = "a\nb";
  char* cn_values[] = {ann, nullptr};
  char* description_values[] = {two_lines, nullptr};
  LDAPMod name{LDAP_MOD_ADD, cn, {cn_values}};
  LDAPMod text{LDAP_MOD_REPLACE, description, {description_values}};
  // A delete without values removes the whole attribute.
  LDAPMod gone{LDAP_MOD_DELETE, cn, {nullptr}};
  LDAPMod* entry[] = {&name, &text, nullptr};
  LDAPMod* modifications[] = {&text, &gone, nullptr};

  // The add call has no parameter for the changed DN, so it is set beforehand and taken back
  // afterwards. The other calls are given it directly.
  slapi_host_set_change_dn("cn=Ann,o=x");
  ASSERT_EQ(slapi_add_to_changelog(entry, "cn=changelog", "1", nullptr), 0);
  slapi_host_set_change_dn(nullptr);
  EXPECT_EQ(g_written["changetype"], "add");
  EXPECT_EQ(g_written["targetdn"], "cn=Ann,o=x");
  // A value that is not safe text is written in base64.
  EXPECT_EQ(g_written["changes"], "cn: Ann\ndescription:: YQpi\n");
  // Counted and not read with [], which would insert an empty value and hide whether the attribute
  // was there.
  EXPECT_EQ(g_written.count("newrdn"), 0u);
  // Only the length can be fixed, as the value depends on the clock: fourteen digits and a closing
  // Z make 15.
  EXPECT_EQ(g_written["changetime"].size(), 15u);

  ASSERT_EQ(slapi_modify_changelog("cn=Ann,o=x", modifications, "cn=changelog", "2", nullptr), 0);
  // Each modification has a header line and ends with a line holding a hyphen. The delete has no
  // values, so nothing stands between the two.
  EXPECT_EQ(g_written["changes"], "replace: description\ndescription:: YQpi\n-\ndelete: cn\n-\n");
  ASSERT_EQ(slapi_modifyrdn_changelog("cn=Ann,o=x", 0, "cn=Bo", "cn=changelog", "3", nullptr), 0);
  EXPECT_EQ(g_written["newrdn"], "cn=Bo");
  // The 0 passed above appears as the text FALSE.
  EXPECT_EQ(g_written["deleteoldrdn"], "FALSE");
  // The changes of the modify before it are gone, since a new RDN is recorded in attributes of its
  // own.
  EXPECT_EQ(g_written.count("changes"), 0u);
  ASSERT_EQ(slapi_delete_changelog("cn=Bo,o=x", "cn=changelog", "4", nullptr), 0);
  EXPECT_EQ(g_written["changetype"], "delete");
  EXPECT_EQ(g_written["targetdn"], "cn=Bo,o=x");
  // The handler is a local variable, so it is taken off the suffix before the test ends; later
  // tests then get the built-in directory again.
  slapi_host_set_suffix_handler("cn=changelog", nullptr);
  slapi_host_changelog_clear();
}
