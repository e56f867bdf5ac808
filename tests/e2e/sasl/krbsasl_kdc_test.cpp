// The GSSAPI plug-in, loaded as a client loads it, against a real KDC for a private realm
// on a loopback port and an LDAP peer that accepts the security context with a keytab for
// the plug-in's service principal ("LDAP/<host>").
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <krb5.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dirclient_debug.h"
#include "dirclient_plugin.h"
#include "ldap_responder.h"
#include "sasl_test_support.h"
#include "test_kdc.h"

using namespace sasltest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRealm = "LDA.TEST";
constexpr const char* kServerHost = "ldap.lda.test";
// A host whose service is known only by the registered, lower-case name.
constexpr const char* kLowerCaseHost = "lower.lda.test";
constexpr const char* kUser = "alice";
// Pasted unquoted into the addprinc query, so it must hold no blanks or quotes. The wrong-password
// test also searches the trace for this exact text.
constexpr const char* kPassword = "Wonder-land-7";

// The machine's name as the resolver completes it: what "localhost" must become.
std::string machine_name() {
  // Zero-filled and passed one byte short, so the text stays terminated even when gethostname
  // truncates a long name.
  char host[512] = {};
  gethostname(host, sizeof host - 1);
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  // The plain host name stands if the resolver fails or gives no canonical name.
  std::string name = host;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
    // Only the first entry of the result list carries the canonical name, so the list is not
    // walked.
    if (found->ai_canonname != nullptr) name = found->ai_canonname;
    freeaddrinfo(found);
  }
  return name;
}

// Copies the display form out before releasing the library's buffer. The name itself stays the
// caller's to release.
std::string text_of(gss_name_t name) {
  OM_uint32 minor = 0;
  gss_buffer_desc text{0, nullptr};
  gss_display_name(&minor, name, &text, nullptr);
  std::string result(static_cast<const char*>(text.value), text.length);
  gss_release_buffer(&minor, &text);
  return result;
}

// The server side of the GSSAPI mechanism (RFC 4752) over the responder: accept the
// context, offer security layers wrapped, unwrap the client's answer.
class Acceptor {
 public:
  Acceptor() = default;
  // The object owns a security context and deletes it in the destructor, so a copy would delete
  // the same context twice.
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor() {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  }

  // Called once per bind request; stage_ and context_ carry the exchange from one call to the
  // next. A full run is: context token in, reply token out with 14; empty request in, wrapped
  // offer out with 14; wrapped answer in, final_result out. A refused step returns 49 with no
  // server credentials.
  BindReply operator()(const BindRequest& request) {
    // Recorded before the stage is looked at, so a refused request leaves an entry as well.
    if (watched != nullptr) flag_seen.push_back(watched->sasl_bind_in_progress);
    OM_uint32 minor = 0;
    if (stage_ == Stage::accepting) {
      gss_buffer_desc input{request.credentials.size(),
                            const_cast<char*>(request.credentials.data())};
      gss_buffer_desc output{0, nullptr};
      gss_name_t client = GSS_C_NO_NAME;
      // With no credential given, the library takes its keys from the keytab registered in
      // SetUpTestSuite. context_ is both input and output: the first call creates the context, a
      // later one continues it.
      OM_uint32 major = gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input,
                                               GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &output,
                                               nullptr, nullptr, nullptr);
      std::string reply(static_cast<const char*>(output.value), output.length);
      gss_release_buffer(&minor, &output);
      // The stage stays at accepting, so the next request's token goes into the same half-built
      // context.
      if (major == GSS_S_CONTINUE_NEEDED) return {14, reply};
      if (major != GSS_S_COMPLETE) return {49, std::nullopt};
      client_name = text_of(client);
      gss_release_name(&minor, &client);
      gss_name_t target = GSS_C_NO_NAME;
      // The target is the service principal the client got its ticket for. The keytab holds
      // several, so this shows which name the plug-in really asked for.
      gss_inquire_context(&minor, context_, nullptr, &target, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
      target_name = text_of(target);
      gss_release_name(&minor, &target);
      // A final token of the acceptor still has to reach the client, which answers it with an
      // empty response before the offer may follow. With no such token the offer goes out in this
      // reply.
      if (!reply.empty()) {
        stage_ = Stage::awaiting_empty;
        return {14, reply};
      }
      return offer();
    }
    if (stage_ == Stage::awaiting_empty) {
      if (!request.credentials.empty()) return {49, std::nullopt};
      return offer();
    }
    gss_buffer_desc input{request.credentials.size(),
                          const_cast<char*>(request.credentials.data())};
    gss_buffer_desc output{0, nullptr};
    int confidential = -1;
    if (gss_unwrap(&minor, context_, &input, &output, &confidential, nullptr) != GSS_S_COMPLETE)
      return {49, std::nullopt};
    answer.assign(static_cast<const char*>(output.value), output.length);
    // Tells whether the client encrypted the answer or only protected its integrity.
    answer_confidential = confidential != 0;
    gss_release_buffer(&minor, &output);
    return {final_result, std::nullopt};
  }

  // May stay null, and then no flags are recorded. Otherwise the connection must outlive the
  // requests.
  const LDAPPluginConnection* watched = nullptr;  // whose bind flag each request records
  std::vector<int> flag_seen;
  std::string client_name;
  std::string target_name;
  std::string answer;
  // Starts as true so that a test expecting false passes only after an answer was really
  // unwrapped.
  bool answer_confidential = true;
  int final_result = 0;
  // A bit mask: 1 is no layer, 2 integrity, 4 confidentiality. So 0x07 is 1 + 2 + 4, while 0x06
  // leaves out the choice of no layer.
  unsigned char offered_layers = 0x07;  // every layer

 private:
  // Stages only move forward. awaiting_empty is skipped when accepting leaves no reply token, and
  // offered is the case handled by the end of operator().
  enum class Stage { accepting, awaiting_empty, offered };

  BindReply offer() {
    // The layers, and the largest buffer: the client answers the same whatever we offer.
    const unsigned char layers[4] = {offered_layers, 0xff, 0xff, 0xff};
    gss_buffer_desc input{sizeof layers, const_cast<unsigned char*>(layers)};
    gss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    // The zero asks for integrity without encryption, as the mechanism requires for this message.
    if (gss_wrap(&minor, context_, 0, GSS_C_QOP_DEFAULT, &input, nullptr, &output) !=
        GSS_S_COMPLETE)
      return {80, std::nullopt};
    std::string wrapped(static_cast<const char*>(output.value), output.length);
    gss_release_buffer(&minor, &output);
    // Set only once the offer is wrapped; from here the next request is taken as the client's
    // answer.
    stage_ = Stage::offered;
    return {14, wrapped};
  }

  Stage stage_ = Stage::accepting;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

// A private realm: its KDC runs for the whole suite; the peer's keytab holds the service
// principals of kServerHost and of this machine's own name.
class KdcRealm : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/krbsasl-kdc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    machine_ = machine_name();
    realm_ = new test_kdc::Realm;
    log_ = dir_ / "commands.log";
    ASSERT_TRUE(realm_->create(dir_, kRealm, {kServerHost, kLowerCaseHost, machine_})) << log_;
    keytab_ = dir_ / "ldap.keytab";
    std::string service = "LDAP/" + std::string(kServerHost);
    std::string own = "LDAP/" + machine_;
    // Kerberos principals are case-sensitive, so this host has no "LDAP/" principal at all and a
    // client must find the lower-case one.
    std::string lower = "ldap/" + std::string(kLowerCaseHost);
    // The order matters: ktadd can only export keys of principals that exist, so it comes last.
    // Services get random keys because they authenticate from the keytab, not with a password.
    for (const std::string& query :
         {"addprinc -pw " + std::string(kPassword) + " " + kUser, "addprinc -randkey " + service,
          "addprinc -randkey " + own, "addprinc -randkey " + lower,
          "ktadd -k " + keytab_.string() + " " + service + " " + own + " " + lower})
      ASSERT_TRUE(realm_->admin(query)) << query;
    ASSERT_TRUE(realm_->start()) << "the KDC did not start; see " << log_;

    // Makes this keytab the source of keys for Acceptor, which passes no credential of its own.
    krb5_gss_register_acceptor_identity(keytab_.c_str());
    LDAPPlugin* plugin = nullptr;
    ASSERT_EQ(ldap_plugin_load(stage_library("krbsasl").c_str(), &plugin), 0);
    // Stored only after the load returned 0, since the assertion above leaves the function on
    // failure.
    plugin_ = plugin;
  }

  static void TearDownTestSuite() {
    ldap_plugin_unload(plugin_);
    plugin_ = nullptr;
    delete realm_;
    realm_ = nullptr;
    // Set LDA_KEEP_KDC to keep the directory, and with it the log that the failure messages point
    // to.
    if (std::getenv("LDA_KEEP_KDC") == nullptr) fs::remove_all(dir_);
  }

 protected:
  // Looks the operation up by its number in the loaded plug-in and calls it directly, so id must
  // be one the plug-in provides.
  static int call(int id, LDAPPluginPBlock* block) {
    return ldap_plugin_operation(plugin_, id)(block);
  }

  // An initial ticket for dn into a new block that carries the context and the cache.
  static Block ticket(const char* dn, const char* password, int* rc) {
    Block block = new_block();
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_KRB_BIND_DN, const_cast<char*>(dn));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_KRB_PASSWORD, const_cast<char*>(password));
    *rc = call(LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION, block.get());
    return block;
  }

  static void release_ticket(LDAPPluginPBlock* block) {
    // The cache goes first because destroying it needs the Kerberos context it belongs to.
    EXPECT_EQ(call(LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION, block), 0);
    EXPECT_EQ(call(LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION, block), 0);
  }

  // A bind block (not owned: dispose frees it) for host against connection.
  static LDAPPluginPBlock* bind_block(LDAPPluginConnection* connection, const char* host,
                                      int* major_out) {
    LDAPPluginPBlock* block = ldap_plugin_pblock_new();
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_CONNECTION, connection);
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_HOST, const_cast<char*>(host));
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_MECHANISM, const_cast<char*>("GSSAPI"));
    // The plug-in gets the address, not a value, so the integer must live as long as the block is
    // in use; Session keeps it as a member.
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_MAJOR_OUT, major_out);
    return block;
  }

  static int get_int(LDAPPluginPBlock* block, int id) {
    // An unlikely start value, so an entry that is never written cannot pass for 0.
    int value = -12345;
    ldap_plugin_pblock_get(block, id, &value);
    return value;
  }

  // A client holding alice's ticket (released at the end) and a peer that accepts the
  // context; bind blocks are made for the connection to that peer.
  struct Session {
    Session() {
      ticket_block = ticket("cn=alice", kPassword, &ticket_rc);
      acceptor.watched = &live.handle;
    }
    ~Session() {
      // Only a ticket that was obtained is released. A test that releases it early sets ticket_rc
      // to -1 to keep this from happening twice.
      if (ticket_rc == 0) release_ticket(ticket_block.get());
    }
    // Not owned: the dispose operation frees it.
    LDAPPluginPBlock* bind_block(const char* host) {
      return KdcRealm::bind_block(&live.handle, host, &major_out);
    }
    int bind(LDAPPluginPBlock* block) { return call(LDAP_PLUGIN_SASL_BIND_OPERATION, block); }
    int dispose(LDAPPluginPBlock* block) { return call(LDAP_PLUGIN_SASL_DISPOSE_OPERATION, block); }

    // The order of these members matters. The responder's callback uses acceptor, and live needs
    // the responder's URL, so each is built after what it depends on. Destruction runs in reverse:
    // the connection goes first, then the responder, and the acceptor last.
    Acceptor acceptor;
    LdapResponder responder{[this](const BindRequest& r) { return acceptor(r); }};
    Connection live{responder.url()};
    Block ticket_block;
    int ticket_rc = -1;
    int major_out = -1;
  };

  // The test framework builds a new fixture object for each test, so what the suite shares has to
  // be static.
  static fs::path dir_;
  static fs::path log_;
  static fs::path keytab_;
  static test_kdc::Realm* realm_;
  static std::string machine_;
  static LDAPPlugin* plugin_;
};

fs::path KdcRealm::dir_;
fs::path KdcRealm::log_;
fs::path KdcRealm::keytab_;
test_kdc::Realm* KdcRealm::realm_ = nullptr;
std::string KdcRealm::machine_;
LDAPPlugin* KdcRealm::plugin_ = nullptr;

// Reads the owner of the cache held in the block, or gives an empty string when there is no
// context, no cache or no principal. Context and cache are borrowed from the block and are not
// freed here.
std::string cache_principal(LDAPPluginPBlock* block) {
  krb5_context context = nullptr;
  krb5_ccache cache = nullptr;
  ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_CONTEXT, &context);
  ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_CACHE, &cache);
  if (context == nullptr || cache == nullptr) return "";
  krb5_principal principal = nullptr;
  if (krb5_cc_get_principal(context, cache, &principal) != 0) return "";
  char* text = nullptr;
  krb5_unparse_name(context, principal, &text);
  std::string result = text;
  krb5_free_unparsed_name(context, text);
  krb5_free_principal(context, principal);
  return result;
}

}  // namespace

TEST_F(KdcRealm, InitialTicketForEachBindDnForm) {
  struct Case {
    const char* intent;
    const char* dn;
  } cases[] = {
      {"attribute, name, at sign and realm", "cn=alice@LDA.TEST"},
      {"no realm: the default realm", "cn=alice"},
      {"neither: the whole text is the name", "alice"},
  };
  for (const auto& c : cases) {
    int rc = -1;
    Block block = ticket(c.dn, kPassword, &rc);
    ASSERT_EQ(rc, 0) << c.intent << "; see " << log_;
    EXPECT_EQ(cache_principal(block.get()), "alice@LDA.TEST") << c.intent;
    release_ticket(block.get());
    // Starts as a non-null address, so the null expected below must have been written by the get
    // call.
    void* cache = &rc;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_KRB_CACHE, &cache);
    EXPECT_EQ(cache, nullptr) << "a destroyed cache is not handed out again";
  }
}

TEST_F(KdcRealm, WrongPasswordOrUnknownUserGetsNoTicket) {
  // Static because the sink is a plain function pointer, and a lambda turned into one cannot
  // capture a local variable.
  static std::string seen;
  seen.clear();
  dirclient_set_debug_sink([](unsigned int, const char* text) { seen += text; });
  write_ldap_debug(0xc8110000 | 0xc8010000);
  // Each failure is traced with the Kerberos library's own reason, which tells them apart.
  const char* cases[][3] = {
      {"cn=alice", "not-the-password", "for alice@LDA.TEST: Decrypt integrity check failed"},
      {"cn=bob", kPassword, "for bob@LDA.TEST: Client 'bob@LDA.TEST' not found"}};
  for (auto& c : cases) {
    // Cleared for each case so that the trace of one failure cannot satisfy the check of the next.
    seen.clear();
    int rc = -1;
    Block block = ticket(c[0], c[1], &rc);
    EXPECT_EQ(rc, 1) << c[0];
    void* context = &rc;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_KRB_CONTEXT, &context);
    EXPECT_EQ(context, nullptr) << "nothing is handed over after a failure";
    EXPECT_NE(seen.find(std::string("krb5_get_init_creds_password() failed ") + c[2]),
              std::string::npos)
        << seen;
    // The trace must name the reason but hold neither the mistyped password nor the real one.
    EXPECT_EQ(seen.find("not-the-password"), std::string::npos);
    EXPECT_EQ(seen.find(kPassword), std::string::npos);
  }
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
}

TEST_F(KdcRealm, BindCompletesTheContextAndSendsTheSpecifiedAnswer) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  ASSERT_EQ(session.bind(block), 0) << "see " << log_;

  const Acceptor& acceptor = session.acceptor;
  EXPECT_EQ(acceptor.client_name, "alice@LDA.TEST");
  EXPECT_EQ(acceptor.target_name, "LDAP/ldap.lda.test@LDA.TEST");
  // The explicit length is needed: without it the string would end at its first zero byte and be
  // empty. The first octet is the layer choice and the other three a big-endian size, here
  // 0x001000, or 4096.
  EXPECT_EQ(acceptor.answer, std::string("\x00\x00\x10\x00", 4)) << "whatever the offer was";
  EXPECT_FALSE(acceptor.answer_confidential);

  auto requests = session.responder.requests();
  ASSERT_EQ(requests.size(), 3u) << "context token, empty response, wrapped answer";
  for (const auto& r : requests) {
    EXPECT_EQ(r.mechanism, "GSSAPI");
    EXPECT_EQ(r.dn, "");
  }
  EXPECT_TRUE(requests[1].credentials.empty());
  EXPECT_EQ(acceptor.flag_seen, (std::vector<int>{1, 1, 1})) << "the flag is up while binding";
  EXPECT_EQ(session.live.handle.sasl_bind_in_progress, 0);

  // The major status is reported twice, through the caller's pointer and in the block, and both
  // must say complete.
  EXPECT_EQ(session.major_out, 0);
  EXPECT_EQ(get_int(block, LDAP_PLUGIN_GSS_MAJOR), 0);
  void* context = nullptr;
  ldap_plugin_pblock_get(block, LDAP_PLUGIN_GSS_CONTEXT, &context);
  EXPECT_NE(context, nullptr);
  EXPECT_EQ(session.dispose(block), 0);  // deletes the context, frees the block
}

TEST_F(KdcRealm, LocalhostIsTheMachinesFullName) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  LDAPPluginPBlock* block = session.bind_block("localhost");
  EXPECT_EQ(session.bind(block), 0);
  // The ticket must be for the machine's own name, whose principal was added to the keytab for
  // this test.
  EXPECT_EQ(session.acceptor.target_name, "LDAP/" + machine_ + "@LDA.TEST");
  session.dispose(block);
}

TEST_F(KdcRealm, UnknownServiceGivesGssFailureBeforeAnythingIsSent) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  LDAPPluginPBlock* block = session.bind_block("nosuchservice.lda.test");
  // The KDC has no principal for this host and issues no service ticket, so the context fails
  // before there is a first token to send.
  EXPECT_EQ(session.bind(block), 208);
  EXPECT_NE(session.major_out, 0);
  EXPECT_EQ(get_int(block, LDAP_PLUGIN_GSS_MAJOR), session.major_out);
  EXPECT_NE(get_int(block, LDAP_PLUGIN_GSS_MINOR), 0) << "the Kerberos reason";
  EXPECT_TRUE(session.responder.requests().empty());
  EXPECT_EQ(session.live.handle.sasl_bind_in_progress, 0);
  session.dispose(block);
}

TEST_F(KdcRealm, FinalAnswerStillInProgressIsNoSuccess) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  // The peer goes through the whole exchange and then answers 14 once more. The client has nothing
  // left to send, so it must return that code and not 0.
  session.acceptor.final_result = 14;
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  EXPECT_EQ(session.bind(block), 14);
  EXPECT_EQ(session.acceptor.answer.size(), 4u);
  session.dispose(block);
}

TEST_F(KdcRealm, CallersCredentialHandleIsUsed) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  // A credential handle taken from the ticket's cache, then the thread's default cache
  // pointed elsewhere: only the handle in 202 can make the bind succeed.
  OM_uint32 minor = 0;
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  // Acquired while the default cache is still the one holding alice's ticket, so the handle stays
  // bound to that cache after the default changes.
  ASSERT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                             &credential, nullptr, nullptr),
            GSS_S_COMPLETE);
  gss_krb5_ccache_name(&minor, "MEMORY:krbsasl-empty", nullptr);

  // The value pointer is the credential handle itself, not the address of bytes, which is why the
  // length is 0.
  berval handle{0, reinterpret_cast<char*>(credential)};
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_CREDENTIALS, &handle);
  EXPECT_EQ(session.bind(block), 0);
  session.dispose(block);
  // The credential stays the caller's: it is released here, after dispose has freed the block that
  // referred to it.
  gss_release_cred(&minor, &credential);

  // Without the handle, the default cache holds nothing: no context.
  block = session.bind_block(kServerHost);
  EXPECT_EQ(session.bind(block), 208);
  session.dispose(block);
}

TEST_F(KdcRealm, AfterTheCacheIsDestroyedABindFindsNoTicket) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  release_ticket(session.ticket_block.get());
  session.ticket_rc = -1;  // released already
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  EXPECT_EQ(session.bind(block), 208);
  EXPECT_TRUE(session.responder.requests().empty());
  session.dispose(block);
}

TEST_F(KdcRealm, ServiceKnownOnlyInLowerCaseIsAskedForOnce) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  LDAPPluginPBlock* block = session.bind_block(kLowerCaseHost);
  EXPECT_EQ(session.bind(block), 0) << "see " << log_;
  // The name the peer saw is the lower-case one, so the "LDAP/" form was tried and dropped within
  // the client.
  EXPECT_EQ(session.acceptor.target_name, "ldap/" + std::string(kLowerCaseHost) + "@LDA.TEST");
  EXPECT_EQ(session.responder.requests().size(), 3u) << "nothing of the first try was sent";
  EXPECT_EQ(session.acceptor.answer, std::string("\x00\x00\x10\x00", 4));
  session.dispose(block);
}

TEST_F(KdcRealm, OfferThatDemandsALayerGetsNoAnswer) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  session.acceptor.offered_layers = 0x06;  // integrity or confidentiality, never none
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  EXPECT_EQ(session.bind(block), 48);
  // The context token and the empty response are sent. The offer 0x06 lacks bit 1, so the client
  // stops there with 48.
  EXPECT_EQ(session.responder.requests().size(), 2u) << "the answer that must fail is not sent";
  // Still empty because the acceptor never received a third request to unwrap.
  EXPECT_TRUE(session.acceptor.answer.empty());
  EXPECT_EQ(session.live.handle.sasl_bind_in_progress, 0);
  session.dispose(block);
}
