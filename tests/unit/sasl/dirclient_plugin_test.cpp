// The client plug-in layer: parameter blocks, loading, the bind call, HMAC-MD5 and pt.
#include "dirclient_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dirclient_debug.h"
#include "ldap_responder.h"
#include "sasl_test_support.h"

using namespace sasltest;

// Exercises the client plug-in layer from the bottom up: storing values in a parameter block,
// loading libraries and looking up their operations, one bind request over a loopback connection,
// the Kerberos entry points without their plug-in, and the HMAC-MD5 and hex helpers. Failures come
// back as LDAP client codes: 81 for an unreachable server, 82 for a plug-in that cannot be loaded
// and 89 for a bad argument. Output variables often start with junk so that a call which fails to
// write them is noticed.
TEST(PluginBlock, PointersAreStoredIntsAreCopied) {
  Block block = new_block();
  char host[] = "ldap.example.com";
  ASSERT_EQ(ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_HOST, host), 0);
  int flags = 7;
  ASSERT_EQ(ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_GSS_FLAGS, &flags), 0);
  flags = 0;  // the block keeps its own copy of an int

  char* read_host = nullptr;
  int read_flags = 0;
  EXPECT_EQ(ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_HOST, &read_host), 0);
  // Compares addresses, not text: the block holds the caller's pointer, so the buffer has to
  // outlive its use.
  EXPECT_EQ(read_host, host);
  EXPECT_EQ(ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_GSS_FLAGS, &read_flags), 0);
  EXPECT_EQ(read_flags, 7);

  // Never set: null and 0.
  void* context = &flags;
  // Starts at 5, as context starts non-null, so the checks pass only if get really writes the
  // defaults.
  int minor = 5;
  EXPECT_EQ(ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_GSS_CONTEXT, &context), 0);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_GSS_MINOR, &minor), 0);
  EXPECT_EQ(minor, 0);
}

TEST(PluginBlock, BadArgumentsAreParameterErrors) {
  Block block = new_block();
  void* value = nullptr;
  struct Case {
    const char* intent;
    LDAPPluginPBlock* block;
    int id;
  } cases[] = {
      {"null block", nullptr, LDAP_PLUGIN_HOST},
      {"unknown id", block.get(), 207},
      {"id out of range", block.get(), 99999},
      {"negative id", block.get(), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ldap_plugin_pblock_get(c.block, c.id, &value), 89) << c.intent;
    EXPECT_EQ(ldap_plugin_pblock_set(c.block, c.id, &value), 89) << c.intent;
  }
  EXPECT_EQ(ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_HOST, nullptr), 89);
  // An int id is read through the pointer at the time of the call, so null cannot stand for "no
  // value" here.
  EXPECT_EQ(ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_GSS_MAJOR, nullptr), 89)
      << "an int id needs a value to copy";
  // Passes by not crashing: freeing a null block is allowed.
  ldap_plugin_pblock_free(nullptr);
}

TEST(PluginLoad, RegistersTheOperationsOfEachPlugin) {
  struct Case {
    const char* library;
    std::vector<int> registered;
  } cases[] = {
      {"crammech", {LDAP_PLUGIN_SASL_BIND_OPERATION}},
      {"krbsasl",
       {LDAP_PLUGIN_SASL_BIND_OPERATION, LDAP_PLUGIN_SASL_DISPOSE_OPERATION,
        LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION, LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION,
        LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION}},
  };
  for (const auto& c : cases) {
    LDAPPlugin* plugin = nullptr;
    ASSERT_EQ(ldap_plugin_load(stage_library(c.library).c_str(), &plugin), 0) << c.library;
    // Walks the whole range of operation ids, so it also proves that nothing extra is registered:
    // for crammech, the bind operation is found and each other id gives null.
    for (int id = LDAP_PLUGIN_SASL_BIND_OPERATION; id <= LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION;
         ++id) {
      bool expected = std::find(c.registered.begin(), c.registered.end(), id) != c.registered.end();
      EXPECT_EQ(ldap_plugin_operation(plugin, id) != nullptr, expected) << c.library << " " << id;
    }
    // Unloading comes after the last lookup, since the operations are functions inside the
    // library.
    ldap_plugin_unload(plugin);
  }
}

TEST(PluginLoad, FailuresAreLocalErrorsWithTheReasonInTheDebugPrint) {
  static std::string seen;
  seen.clear();
  dirclient_set_debug_sink([](unsigned int, const char* text) { seen += text; });
  write_ldap_debug(0xc8010000);
  // A non-null junk pointer, so the null check below proves that a failed load clears the output.
  LDAPPlugin* plugin = reinterpret_cast<LDAPPlugin*>(&seen);
  EXPECT_EQ(ldap_plugin_load("/nonexistent/libnothing.so", &plugin), 82);
  EXPECT_EQ(plugin, nullptr);
  EXPECT_NE(seen.find("libnothing.so"), std::string::npos) << seen;

  // A shared library that is no plug-in.
  seen.clear();
  // This library exists and loads but lacks the entry point. The code is 82 as for a missing file,
  // so only the debug text tells the two apart.
  EXPECT_EQ(ldap_plugin_load(stage_library("lda_dirclient_plugin").c_str(), &plugin), 82);
  EXPECT_NE(seen.find("has no ldap_plugin_init"), std::string::npos) << seen;
  // A null path is the caller's mistake, hence 89 and not 82.
  EXPECT_EQ(ldap_plugin_load(nullptr, &plugin), 89);
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
}

TEST(PluginBind, PassesTheRequestAndTheServersAnswer) {
  LdapResponder responder([](const BindRequest&) {
    return BindReply{14, std::string("challenge")};
  });
  Connection connection(responder.url());
  // The length is given as 3, so the terminating null of "abc" is not sent.
  berval credentials{3, const_cast<char*>("abc")};
  berval* server = nullptr;
  // Makes a single request and returns the server's 14 unchanged; going on with the exchange is
  // left to the caller, who also owns the returned server credentials.
  EXPECT_EQ(ldap_plugin_sasl_bind_s(&connection.handle, "cn=x", "X-TEST", &credentials, nullptr,
                                    nullptr, &server),
            14);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(std::string(server->bv_val, server->bv_len), "challenge");
  ber_bvfree(server);
  auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dn, "cn=x");
  EXPECT_EQ(requests[0].mechanism, "X-TEST");
  EXPECT_EQ(requests[0].credentials, "abc");
}

TEST(PluginBind, ClientErrorsAreNumberedAsTheSystemDoes) {
  berval* server = nullptr;
  EXPECT_EQ(ldap_plugin_sasl_bind_s(nullptr, nullptr, "X", nullptr, nullptr, nullptr, &server), 89);
  int port;
  {
    // The responder exists only to obtain a port that is closed again when the scope ends, so the
    // connection attempt is refused.
    LdapResponder closed([](const BindRequest&) { return BindReply{}; });
    port = closed.port();
  }  // nothing listens there any more
  Connection connection("ldap://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(
      ldap_plugin_sasl_bind_s(&connection.handle, nullptr, "X", nullptr, nullptr, nullptr, &server),
      81);
  EXPECT_EQ(server, nullptr);
}

TEST(KerberosBind, NullArgumentsAndAMissingPlugInAreErrorsNotCrashes) {
  EXPECT_EQ(ldap_krb_set_plugin(nullptr), 89);
  // Setting the path succeeds even though no such file exists. The failure shows up later as 82,
  // when a call needs the plug-in.
  ASSERT_EQ(ldap_krb_set_plugin("/nonexistent/libkrbsasl.so"), 0);
  LDAP* ld = nullptr;
  // ldap_initialize only creates the handle and does not connect, so no server has to listen on
  // port 1.
  ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1"), LDAP_SUCCESS);
  void* context = reinterpret_cast<void*>(1);
  void* cache = reinterpret_cast<void*>(1);
  // Arguments are checked before the plug-in is loaded: with both a null handle and a missing
  // library the result is 89, not 82.
  EXPECT_EQ(ldap_krb_init_tkt(nullptr, "cn=a", "pw", &context, &cache), 89);
  EXPECT_EQ(context, nullptr) << "outputs are cleared on every failure";
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(ldap_krb_init_tkt(ld, nullptr, "pw", &context, &cache), 89);
  EXPECT_EQ(ldap_krb_init_tkt(ld, "cn=a", nullptr, &context, &cache), 89);
  EXPECT_EQ(ldap_krb_init_tkt(ld, "cn=a", "pw", &context, &cache), 82) << "no plug-in there";
  EXPECT_EQ(ldap_krb_sasl_bind_s(nullptr, "host"), 89);
  EXPECT_EQ(ldap_krb_sasl_bind_s(ld, nullptr), 89);
  EXPECT_EQ(ldap_krb_sasl_bind_s(ld, "host"), 82);
  // Returns no code; the test only requires that nulls are accepted.
  ldap_krb_destroy_tkt(nullptr, nullptr);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}

TEST(HmacMd5, MatchesThePublishedVectors) {
  struct Case {
    const char* intent;
    std::string key;
    std::string text;
    const char* hex;
  } cases[] = {
      {"RFC 2104 test 1", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"RFC 2104 test 2", "Jefe", "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {"RFC 2104 test 3", std::string(16, '\xaa'), std::string(50, '\xdd'),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {"RFC 2202 key longer than a block", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"RFC 2195 CRAM-MD5 example", "tanstaaftanstaaf",
       "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
  };
  for (const auto& c : cases) {
    unsigned char digest[16];
    char text[33];
    // Fills the whole buffer so that a missing terminator from pt would leave an 'x' after the 32
    // digits and fail the string comparison.
    std::memset(text, 'x', sizeof text);
    // Text first, then key, each with its own length, so bytes such as 0xaa and 0xdd are passed as
    // raw data.
    hmac_md5(reinterpret_cast<const unsigned char*>(c.text.data()), static_cast<int>(c.text.size()),
             reinterpret_cast<const unsigned char*>(c.key.data()), static_cast<int>(c.key.size()),
             digest);
    pt(text, digest);
    EXPECT_STREQ(text, c.hex) << c.intent;
  }
}

TEST(HmacMd5, EmptyKeyAndTextAreTheEmptyString) {
  unsigned char with_null[16], with_empty[16];
  // Gives a valid pointer to go with length 0, to compare with the null pointers of the first
  // call.
  const unsigned char nothing[1] = {0};
  hmac_md5(nullptr, 0, nullptr, 0, with_null);
  hmac_md5(nothing, 0, nothing, 0, with_empty);
  EXPECT_EQ(std::memcmp(with_null, with_empty, 16), 0);
  char text[33];
  pt(text, with_null);
  // A fixed value as well, because the comparison above would also hold if both calls were wrong
  // in the same way.
  EXPECT_STREQ(text, "74e6f7298a9c2d168935f58c001bad88");
}
