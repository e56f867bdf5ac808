// The CRAM-MD5 plug-in against a loopback responder that checks what the client sends.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "crammd5.h"
#include "dirclient_debug.h"
#include "ldap_responder.h"
#include "sasl_test_support.h"

using namespace sasltest;

namespace {

// Runs cram_md5_sasl_bind in-process against an LdapResponder whose callback plays the server. A
// test builds a CramBind on the responder's URL, which fills a parameter block, runs the bind,
// then checks both the returned code and the requests the responder recorded. Numbers are LDAP
// result codes: 14 is bind in progress, 49 invalid credentials, 80 other, 81 server down, 82 local
// error and 89 parameter error. Expected digests are either the fixed kDigest or computed with
// hmac_md5 and pt.
const std::string kChallenge = "<1896.697170952@postoffice.reston.mci.net>";
const std::string kPassword = "tanstaaftanstaaf";
const std::string kDigest = "b913a602c7eda7a495b4e6e7334d3890";  // RFC 2195's, without "tim "
const char* kDn = "cn=tim,o=example";

// A block for one bind; the strings it points to live in the fixture.
struct CramBind {
  // The block is given the addresses of connection.handle and credentials, which are members of
  // this object. A copied or moved CramBind would hold a block that still points into the old one,
  // so build it in place.
  explicit CramBind(const std::string& url, const char* password = kPassword.c_str(),
                    const char* dn = kDn)
      : connection(url), block(new_block()) {
    // A null password leaves bv_val null, while "" gives a valid pointer with length 0. The bind
    // treats the two differently: the first is refused with 49, the second is used as an empty
    // key.
    if (password != nullptr) {
      credentials.bv_val = const_cast<char*>(password);
      credentials.bv_len = std::strlen(password);
    }
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_CONNECTION, &connection.handle);
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_BIND_DN, const_cast<char*>(dn));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_MECHANISM, const_cast<char*>("CRAM-MD5"));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_CREDENTIALS, &credentials);
  }
  int run() { return cram_md5_sasl_bind(block.get()); }
  // Null when the bind stored nothing. Otherwise the caller releases the value with ber_bvfree,
  // and only once, since a second call reads the same slot again.
  berval* server_credentials() {
    berval* value = nullptr;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_SERVER_CREDENTIALS, &value);
    return value;
  }

  // Declared before the block so that it is destroyed after it: the block's connection slot points
  // at this member's handle.
  Connection connection;
  Block block;
  berval credentials{0, nullptr};
};

// The server side of RFC 2195 for one user: a challenge, then the digest alone.
BindReply cram_server(const BindRequest& request) {
  if (request.mechanism != "CRAM-MD5" || request.dn != kDn) return {49, std::nullopt};
  // The first leg carries no credentials, and that absence, not an empty value, is what asks for
  // the challenge.
  if (!request.has_credentials) return {14, kChallenge};
  // An exact comparison, so a response with "tim " in front of the digest would get 49 here.
  if (request.credentials == kDigest) return {0, std::string("welcome")};
  return {49, std::nullopt};
}

}  // namespace

TEST(CramMd5, InitRegistersTheBind) {
  Block block = new_block();
  ASSERT_EQ(ldap_plugin_init(block.get()), 0);
  void* bind = nullptr;
  ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_SASL_BIND_OPERATION, &bind);
  // Init only records the function's address in the block; no connection is needed for it.
  EXPECT_EQ(bind, reinterpret_cast<void*>(&cram_md5_sasl_bind));
  EXPECT_EQ(ldap_plugin_init(nullptr), 89);
}

TEST(CramMd5, TwoLegExchangeSendsTheDigestAlone) {
  LdapResponder responder(cram_server);
  CramBind bind(responder.url());
  ASSERT_EQ(bind.run(), 0);

  auto requests = responder.requests();
  // An ASSERT, because the checks below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].mechanism, "CRAM-MD5");
  EXPECT_EQ(requests[0].dn, kDn);
  EXPECT_FALSE(requests[0].has_credentials) << "the first request asks for a challenge";
  EXPECT_EQ(requests[1].dn, kDn) << "the user is named by the bind DN";
  EXPECT_EQ(requests[1].credentials, kDigest) << "32 hex characters, no user name in front";

  berval* final = bind.server_credentials();
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(std::string(final->bv_val, final->bv_len), "welcome");
  ber_bvfree(final);
}

TEST(CramMd5, ServerAnswersGiveTheDocumentedResults) {
  struct Case {
    const char* intent;
    BindReply first;
    std::optional<BindReply> second;  // asked for when the client answers
    int expected;
    size_t requests;
  } cases[] = {
      {"accepted at once: no response is sent", {0, std::nullopt}, std::nullopt, 0, 1},
      {"mechanism refused: the server's code", {7, std::nullopt}, std::nullopt, 7, 1},
      {"in progress without a challenge: local error", {14, std::nullopt}, std::nullopt, 82, 1},
      {"empty challenge is answered", {14, std::string()}, BindReply{0, std::nullopt}, 0, 2},
      {"wrong digest: the server's code", {14, kChallenge}, BindReply{49, std::nullopt}, 49, 2},
      {"second leg still in progress is no success",
       {14, kChallenge},
       BindReply{14, std::string("more")},
       14,
       2},
  };
  for (const auto& c : cases) {
    LdapResponder responder([&c](const BindRequest& request) {
      // When a case expects no second request, a client that sends one anyway gets 80, a code none
      // of the cases expects, so the result shows the mistake as well as the count.
      return request.has_credentials ? c.second.value_or(BindReply{80, std::nullopt}) : c.first;
    });
    CramBind bind(responder.url());
    EXPECT_EQ(bind.run(), c.expected) << c.intent;
    EXPECT_EQ(responder.requests().size(), c.requests) << c.intent;
    // Server credentials are handed out only after success. In the last case the server sends
    // "more" along with 14, and the slot must still be empty.
    if (c.expected != 0) {
      EXPECT_EQ(bind.server_credentials(), nullptr) << c.intent;
    }
    if (auto* value = bind.server_credentials()) ber_bvfree(value);
  }
}

TEST(CramMd5, EmptyChallengeIsAnsweredWithItsDigest) {
  LdapResponder responder([](const BindRequest& request) {
    return request.has_credentials ? BindReply{0, std::nullopt} : BindReply{14, std::string()};
  });
  CramBind bind(responder.url());
  ASSERT_EQ(bind.run(), 0);
  unsigned char digest[16];
  // 16 digest bytes become 32 hex characters plus the terminating null.
  char expected[33];
  // The text comes first and the key second: here the empty challenge is the text and the password
  // the key.
  hmac_md5(reinterpret_cast<const unsigned char*>(""), 0,
           reinterpret_cast<const unsigned char*>(kPassword.data()),
           static_cast<int>(kPassword.size()), digest);
  pt(expected, digest);
  EXPECT_EQ(responder.requests().at(1).credentials, expected);
}

TEST(CramMd5, PasswordWithoutValueIsInvalidAndNothingIsAnswered) {
  LdapResponder responder(cram_server);
  CramBind bind(responder.url(), nullptr);
  // This 49 comes from the client. The server answered the only request with 14 and a challenge,
  // and the bind stopped there for want of a key.
  EXPECT_EQ(bind.run(), 49);
  EXPECT_EQ(responder.requests().size(), 1u);

  // No credentials berval at all is the same.
  CramBind none(responder.url());
  // Replaces the pointer the constructor stored, so the bind finds a null berval instead of one
  // with a null value.
  ldap_plugin_pblock_set(none.block.get(), LDAP_PLUGIN_CREDENTIALS, nullptr);
  EXPECT_EQ(none.run(), 49);
}

TEST(CramMd5, EmptyPasswordIsAKeyLikeAnyOther) {
  unsigned char digest[16];
  char expected[33];
  // The arguments are the reverse of the empty-challenge test: a real text with a key of length 0.
  hmac_md5(reinterpret_cast<const unsigned char*>(kChallenge.data()),
           static_cast<int>(kChallenge.size()), reinterpret_cast<const unsigned char*>(""), 0,
           digest);
  pt(expected, digest);
  LdapResponder responder([](const BindRequest& request) {
    return request.has_credentials ? BindReply{0, std::nullopt} : BindReply{14, kChallenge};
  });
  CramBind bind(responder.url(), "");
  EXPECT_EQ(bind.run(), 0);
  EXPECT_EQ(responder.requests().at(1).credentials, expected);
}

TEST(CramMd5, ParameterErrorsAndAFailedConnectionAreReturned) {
  EXPECT_EQ(cram_md5_sasl_bind(nullptr), 89);
  Block empty = new_block();
  EXPECT_EQ(cram_md5_sasl_bind(empty.get()), 89) << "no connection";

  std::string url;
  {
    LdapResponder gone(cram_server);
    url = gone.url();
  }  // nothing listens there any more
  CramBind bind(url);
  EXPECT_EQ(bind.run(), 81) << "server down";
}

TEST(CramMd5, NeitherPasswordNorResponseReachesTheDebugPrint) {
  // Static because the sink is a plain function pointer, so its lambda can capture nothing. It is
  // cleared since it would keep its text if the test ran again in the same process.
  static std::string seen;
  seen.clear();
  dirclient_set_debug_sink([](unsigned int, const char* text) { seen += text; });
  write_ldap_debug(0xffffffff);
  LdapResponder responder(cram_server);
  CramBind bind(responder.url());
  EXPECT_EQ(bind.run(), 0);
  // The debug mask and the sink outlast this test, so both are reset before the checks.
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
  EXPECT_EQ(seen.find(kPassword), std::string::npos);
  EXPECT_EQ(seen.find(kDigest), std::string::npos);
  if (auto* value = bind.server_credentials()) ber_bvfree(value);
}

// A server that refuses the bare digest with 80 or 2 gets a second exchange, whose response is the
// user name, a space and the digest. The name is the unescaped value of a single cn or uid in the
// DN's first RDN. If there is no such name, or the refusal is another code such as 49, the first
// refusal is returned as it is.
TEST(CramMd5, ServerThatWantsTheUserNameGetsItOnceFromTheDn) {
  struct Case {
    const char* intent;
    const char* dn;
    int refusal;  // the server's answer to the digest alone
    int expected;
    std::optional<std::string> retried;  // the second response, when there is one
  } cases[] = {
      {"cn names the user", "cn=tim,o=example", 80, 0, "tim " + kDigest},
      {"uid names the user, any case", "UID=tim,ou=people,o=example", 80, 0, "tim " + kDigest},
      {"a protocol error is the same refusal", "uid=tim,o=example", 2, 0, "tim " + kDigest},
      {"an escaped value is the value itself", "cn=tim\\2C jr,o=example", 80, 0,
       "tim, jr " + kDigest},
      {"another attribute names nobody", "o=example", 80, 80, std::nullopt},
      {"a multi-valued RDN names nobody", "cn=tim+sn=x,o=example", 80, 80, std::nullopt},
      {"no DN names nobody", "", 80, 80, std::nullopt},
      {"a DN that does not parse names nobody", "cn=tim,,", 80, 80, std::nullopt},
      {"a wrong password is no missing name", "cn=tim,o=example", 49, 49, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only "<user> <digest>" for the user "tim" (or the escaped name) is accepted.
    std::string user = c.retried ? c.retried->substr(0, c.retried->size() - kDigest.size() - 1)
                                 : std::string("tim");
    // The user was cut from the expected response: "tim, jr " plus the digest is 40 characters,
    // less 32 and the space leaves the 7 of "tim, jr".
    LdapResponder responder([&c, user](const BindRequest& request) {
      if (!request.has_credentials) return BindReply{14, kChallenge};
      if (request.credentials == user + " " + kDigest) return BindReply{0, std::nullopt};
      return BindReply{c.refusal, std::nullopt};
    });
    CramBind bind(responder.url(), kPassword.c_str(), c.dn);
    EXPECT_EQ(bind.run(), c.expected) << c.intent;
    auto requests = responder.requests();
    // Four requests are two full exchanges: ask, digest, ask again, name with digest. Two mean
    // that no retry took place.
    ASSERT_EQ(requests.size(), c.retried ? 4u : 2u) << c.intent;
    EXPECT_EQ(requests[1].credentials, kDigest) << c.intent << ": the digest alone first";
    if (c.retried) {
      EXPECT_FALSE(requests[2].has_credentials) << c.intent << ": a new challenge";
      EXPECT_EQ(requests[3].credentials, *c.retried) << c.intent;
      // The retry sends the DN exactly as given, escapes and case included; only the response
      // carries the unescaped name.
      EXPECT_EQ(requests[3].dn, c.dn) << c.intent;
    }
    if (auto* value = bind.server_credentials()) ber_bvfree(value);
  }
}

TEST(CramMd5, RetriedResponseStaysOutOfTheDebugPrint) {
  static std::string seen;
  seen.clear();
  dirclient_set_debug_sink([](unsigned int, const char* text) { seen += text; });
  write_ldap_debug(0xffffffff);
  // Refusing the bare digest with 80 forces the retry, so both forms of the response are sent
  // while the print is on.
  LdapResponder responder([](const BindRequest& request) {
    if (!request.has_credentials) return BindReply{14, kChallenge};
    return request.credentials == "tim " + kDigest ? BindReply{0, std::nullopt}
                                                   : BindReply{80, std::nullopt};
  });
  CramBind bind(responder.url());
  EXPECT_EQ(bind.run(), 0);
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
  EXPECT_NE(seen.find("tim"), std::string::npos) << "the fallback is reported";
  EXPECT_EQ(seen.find(kPassword), std::string::npos);
  // Both exchanges use the same challenge, so the retried response ends in this same digest and
  // one search covers both.
  EXPECT_EQ(seen.find(kDigest), std::string::npos);
}
