// The GSSAPI plug-in's parts that need no KDC: registration, names, the target host, the
// token exchange's error paths and the initial ticket's failures. The exchange with a real
// KDC is in tests/e2e/sasl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../support/temp_dir.h"
#include "dirclient_debug.h"
#include "gsskrb.h"
#include "ldap_responder.h"
#include "sasl_test_support.h"

using namespace sasltest;

TEST(KrbSasl, InitRegistersTheFiveOperationsInOrder) {
  Block block = new_block();
  ASSERT_EQ(ldap_plugin_init(block.get()), 0);
  const LDAPPluginOperation expected[] = {ldap_plugin_sasl_bind_s_prepare, ldap_plugin_sasl_dispose,
                                          ldap_plugin_krb_init_tkt, ldap_plugin_krb_destroy_cache,
                                          ldap_plugin_krb_free_context};
  // Looks each operation up as base id + i, so the five ids have to be consecutive and in the
  // order of expected[]. An id put in between would shift the later ones, and the streamed i tells
  // which slot is off.
  for (int i = 0; i < 5; ++i) {
    void* operation = nullptr;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_SASL_BIND_OPERATION + i, &operation);
    EXPECT_EQ(operation, reinterpret_cast<void*>(expected[i])) << i;
  }
  EXPECT_EQ(ldap_plugin_init(nullptr), 89);
}

// The split doesn't refuse any of these inputs: "cn=" gives an empty user, and a missing "@" gives
// no realm at all rather than an empty one. For "uid=a=b@R@S" the text after the first "=" is
// "a=b@R@S", which the first "@" then parts into "a=b" and "R@S".
TEST(KrbSasl, BindDnFormsGiveUserAndRealm) {
  struct Case {
    const char* dn;
    const char* user;
    std::optional<std::string> realm;
  } cases[] = {
      {"cn=alice@EXAMPLE.COM", "alice", "EXAMPLE.COM"},
      {"cn=alice", "alice", std::nullopt},  // the default realm
      {"alice", "alice", std::nullopt},     // taken whole
      {"alice@EXAMPLE.COM", "alice", "EXAMPLE.COM"},
      {"uid=a=b@R@S", "a=b", "R@S"},  // first "=" and first "@" only
      {"cn=", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = krbsasl::split_bind_dn(c.dn);
    EXPECT_EQ(name.user, c.user) << c.dn;
    EXPECT_EQ(name.realm, c.realm) << c.dn;
  }
}

TEST(KrbSasl, FullyQualifiedNameComesFromTheResolver) {
  EXPECT_EQ(krbsasl::get_fq_name_from_registry(nullptr), std::nullopt);
  EXPECT_EQ(krbsasl::get_fq_name_from_registry("localhost"), "localhost");

  // The override has three states: a name is used as given, an empty string stands for a nameless
  // machine, and nullopt withdraws the override.
  krbsasl::override_local_host_name("localhost");
  EXPECT_EQ(krbsasl::get_fq_name(), "localhost");
  krbsasl::override_local_host_name("");  // a machine without a name: no lookup at all
  EXPECT_EQ(krbsasl::get_fq_name(), std::nullopt);
  // The override is shared by the whole process, so it is withdrawn here; otherwise later tests
  // would run as if the machine had no name.
  krbsasl::override_local_host_name(std::nullopt);
}

namespace {

// A bind block against the responder.
struct GssBind {
  // The block is given the addresses of connection.handle and major_out, so a GssBind has to stay
  // where it was built and outlive every call on its block. A null host is passed on as it is, for
  // the case without a host.
  GssBind(const std::string& url, const char* host) : connection(url), block(new_block()) {
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_CONNECTION, &connection.handle);
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_HOST, const_cast<char*>(host));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_MECHANISM, const_cast<char*>("GSSAPI"));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_GSS_MAJOR_OUT, &major_out);
  }

  Connection connection;
  // Declared after connection and therefore destroyed before it: the block goes while the handle
  // it refers to still exists.
  Block block;
  int major_out = -12345;
};

}  // namespace

TEST(KrbSasl, NoTargetNameMeansNoExchange) {
  // Would answer 14 to a bind, but none may arrive; the check of requests() at the end shows that.
  LdapResponder responder([](const BindRequest&) { return BindReply{14, std::nullopt}; });
  struct Case {
    const char* intent;
    const char* host;
  } cases[] = {
      {"localhost on a machine without a name", "localhost"},
      {"no host at all", nullptr},
  };
  // With no machine name to put in its place, "localhost" can't become a target name, so both
  // cases fail for the same reason.
  krbsasl::override_local_host_name("");
  for (const auto& c : cases) {
    GssBind bind(responder.url(), c.host);
    EXPECT_EQ(ldap_plugin_sasl_bind_s_prepare(bind.block.get()), -1) << c.intent;
    // The failure comes before the exchange begins, so the connection isn't marked as being in the
    // middle of a bind and the block holds no security context.
    EXPECT_EQ(bind.connection.handle.sasl_bind_in_progress, 0) << c.intent;
    void* context = nullptr;
    ldap_plugin_pblock_get(bind.block.get(), LDAP_PLUGIN_GSS_CONTEXT, &context);
    EXPECT_EQ(context, nullptr) << c.intent;
  }
  krbsasl::override_local_host_name(std::nullopt);
  // The responder records binds only, so an unbind from closing a connection could not make this
  // list non-empty.
  EXPECT_TRUE(responder.requests().empty());
}

TEST(KrbSasl, BindWithoutConnectionIsAParameterError) {
  Block block = new_block();
  EXPECT_EQ(ldap_plugin_sasl_bind_s_prepare(block.get()), 89);
  EXPECT_EQ(ldap_plugin_sasl_bind_s_prepare(nullptr), 89);
}

// Runs one SendToken call per row against a responder with a fixed reply. An empty token stands
// for the last context token, after which the reply has to carry something to unwrap: no
// credentials give 49, and credentials that don't unwrap give 48.
TEST(KrbSasl, SendTokenResults) {
  struct Case {
    const char* intent;
    BindReply reply;
    std::string token;
    // The result code the caller waits for. A reply with that code returns 0, and so does success;
    // another code is returned itself, as when 14 arrives while 0 is expected.
    int expected_argument;
    int expected;
  } cases[] = {
      {"in progress is what a context token expects", {14, std::string("t")}, "tok", 14, 0},
      {"success is always accepted", {0, std::nullopt}, "tok", 14, 0},
      {"the final answer wants success, not in progress", {14, std::nullopt}, "tok", 0, 14},
      {"a refusal is passed on", {49, std::nullopt}, "tok", 14, 49},
      {"a refusal of the last context token is passed on", {53, std::nullopt}, "", 14, 53},
      {"no offer to unwrap after the last context token", {14, std::nullopt}, "", 14, 49},
      {"an offer that does not unwrap", {14, std::string("junk")}, "", 14, 48},
  };
  for (const auto& c : cases) {
    // Each row gets its own responder, so the request count below starts at zero. The connection
    // is declared after it and closes first, while the responder still runs.
    LdapResponder responder([&c](const BindRequest&) { return c.reply; });
    Connection connection(responder.url());
    gss_buffer_desc token{0, nullptr};
    // SendToken releases the token as GSS-API output (plain malloc on this platform).
    if (!c.token.empty()) {
      token.length = c.token.size();
      token.value = std::malloc(c.token.size());
      std::memcpy(token.value, c.token.data(), c.token.size());
    }
    berval* server = nullptr;
    OM_uint32 minor = 0;
    EXPECT_EQ(krbsasl::SendToken(&token, c.expected_argument, &connection.handle, "GSSAPI", nullptr,
                                 nullptr, &server, GSS_C_NO_CONTEXT, &minor),
              c.expected)
        << c.intent;
    // SendToken owns the token's memory once called, on failure too: the pointer is cleared, so
    // the caller must not free it again.
    EXPECT_EQ(token.value, nullptr) << c.intent;
    auto requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u) << c.intent;
    EXPECT_EQ(requests[0].credentials, c.token) << c.intent;
    EXPECT_EQ(requests[0].dn, "") << c.intent;
    // The reply's credentials belong to the caller; the pointer stays null when there were none to
    // hand over.
    if (server != nullptr) ber_bvfree(server);
  }
}

TEST(KrbSasl, SendTokenFreesTheCredentialsHeldOnEntry) {
  LdapResponder responder([](const BindRequest&) { return BindReply{14, std::string("next")}; });
  Connection connection(responder.url());
  berval* server = ber_bvstrdup("previous");  // the leak checker sees it when it is not freed
  gss_buffer_desc token{0, nullptr};
  // One byte is enough, but the token can't be empty: SendToken would then try to unwrap "next",
  // which fails without a security context.
  token.value = std::malloc(1);
  token.length = 1;
  OM_uint32 minor = 0;
  EXPECT_EQ(krbsasl::SendToken(&token, 14, &connection.handle, "GSSAPI", nullptr, nullptr, &server,
                               GSS_C_NO_CONTEXT, &minor),
            0);
  ASSERT_NE(server, nullptr);
  // Built from pointer and length, since a berval is counted and need not end in a zero byte.
  EXPECT_EQ(std::string(server->bv_val, server->bv_len), "next");
  ber_bvfree(server);
}

namespace {

// A Kerberos configuration with a realm whose KDC cannot be reached, in a temporary
// directory named by KRB5_CONFIG while the test runs.
class UnreachableRealm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The realm lists no KDC and DNS lookup is off, so the library has nowhere to send a request
    // and fails without using the network. The temporary stream closes at the end of this
    // statement, so the file is complete before KRB5_CONFIG names it.
    std::ofstream(directory_ / "krb5.conf") << "[libdefaults]\n"
                                               "  default_realm = UNREACHABLE.TEST\n"
                                               "  dns_lookup_kdc = false\n"
                                               "  dns_lookup_realm = false\n"
                                               "[realms]\n"
                                               "  UNREACHABLE.TEST = {\n"
                                               "  }\n";
    ::setenv("KRB5_CONFIG", (directory_ / "krb5.conf").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KRB5_CONFIG"); }
  // Must stay ahead of directory_, whose initialiser reads its path.
  TempDir temp_{"krbsasl-unit"};
  std::filesystem::path directory_ = temp_.path();
};

}  // namespace

TEST_F(UnreachableRealm, FailedTicketLeavesNothingInTheBlock) {
  // Static because the sink is a plain function pointer: its lambda can't capture a local. The
  // clear() drops what an earlier run in the same process left.
  static std::string seen;
  seen.clear();
  dirclient_set_debug_sink([](unsigned int, const char* text) { seen += text; });
  write_ldap_debug(0xc8110000);
  const char* dns[] = {"cn=alice", "cn=alice@UNREACHABLE.TEST"};
  for (const char* dn : dns) {
    Block block = new_block();
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_KRB_BIND_DN, const_cast<char*>(dn));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_KRB_PASSWORD, const_cast<char*>("s3cret-pw"));
    EXPECT_EQ(ldap_plugin_krb_init_tkt(block.get()), 1) << dn;
    void* context = nullptr;
    void* cache = nullptr;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_KRB_CONTEXT, &context);
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_KRB_CACHE, &cache);
    EXPECT_EQ(context, nullptr) << dn;  // freed here, not handed over
    EXPECT_EQ(cache, nullptr) << dn;
  }
  // Tracing stops and the sink is removed before the text is examined, so later tests don't write
  // into seen.
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
  // The match ends at the colon, because the reason after it is the Kerberos library's own
  // wording.
  EXPECT_NE(seen.find("krb5_get_init_creds_password() failed for alice@UNREACHABLE.TEST: "),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("BindDn=cn=alice"), std::string::npos) << seen;
  // Means something only because the check above shows that the bind DN was traced. Unlike the
  // others, it doesn't print the trace on failure, as that would show the password.
  EXPECT_EQ(seen.find("s3cret-pw"), std::string::npos);
}

TEST(KrbSasl, TicketOperationsCheckTheirArguments) {
  Block block = new_block();
  EXPECT_EQ(ldap_plugin_krb_init_tkt(block.get()), 89) << "no bind DN";
  EXPECT_EQ(ldap_plugin_krb_init_tkt(nullptr), 89);
  // Destroying a cache that isn't there is a parameter error, whereas freeing a context that isn't
  // there succeeds.
  EXPECT_EQ(ldap_plugin_krb_destroy_cache(block.get()), 89) << "no cache";
  EXPECT_EQ(ldap_plugin_krb_free_context(block.get()), 0) << "nothing to free";
  EXPECT_EQ(ldap_plugin_sasl_dispose(nullptr), 0);
  // Dispose frees the block itself, so release() gives up ownership first; with get() the smart
  // pointer would free it a second time.
  EXPECT_EQ(ldap_plugin_sasl_dispose(block.release()), 0) << "an empty block is freed";
}
