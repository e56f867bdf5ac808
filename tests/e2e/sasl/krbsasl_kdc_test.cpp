// The GSSAPI plug-in, loaded as a client loads it, against a real KDC for a private realm
// on a loopback port and an LDAP peer that accepts the security context with a keytab for
// the plug-in's service principal ("LDAP/<host>").
#include <arpa/inet.h>
#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <krb5.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dirclient_debug.h"
#include "dirclient_plugin.h"
#include "ldap_responder.h"
#include "sasl_test_support.h"
#include "server_guard.h"

extern char** environ;

using namespace sasltest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRealm = "LDA.TEST";
constexpr const char* kServerHost = "ldap.lda.test";
// A host whose service is known only by the registered, lower-case name.
constexpr const char* kLowerCaseHost = "lower.lda.test";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Wonder-land-7";

// Starts a program (never a shell) with this process's environment, its output appended
// to log; its pid, or -1.
pid_t spawn_program(const std::vector<std::string>& arguments, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end; its exit status, or -1.
int run_program(const std::vector<std::string>& arguments, const fs::path& log) {
  pid_t pid = spawn_program(arguments, log);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The KDC's programs live in /usr/sbin, which a user's PATH often lacks.
std::string kdc_program(const std::string& name) {
  fs::path installed = fs::path("/usr/sbin") / name;
  return fs::exists(installed) ? installed.string() : name;
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The machine's name as the resolver completes it: what "localhost" must become.
std::string machine_name() {
  char host[512] = {};
  gethostname(host, sizeof host - 1);
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string name = host;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
    if (found->ai_canonname != nullptr) name = found->ai_canonname;
    freeaddrinfo(found);
  }
  return name;
}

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
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor() {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  }

  BindReply operator()(const BindRequest& request) {
    if (watched != nullptr) flag_seen.push_back(watched->sasl_bind_in_progress);
    OM_uint32 minor = 0;
    if (stage_ == Stage::accepting) {
      gss_buffer_desc input{request.credentials.size(),
                            const_cast<char*>(request.credentials.data())};
      gss_buffer_desc output{0, nullptr};
      gss_name_t client = GSS_C_NO_NAME;
      OM_uint32 major = gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input,
                                               GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &output,
                                               nullptr, nullptr, nullptr);
      std::string reply(static_cast<const char*>(output.value), output.length);
      gss_release_buffer(&minor, &output);
      if (major == GSS_S_CONTINUE_NEEDED) return {14, reply};
      if (major != GSS_S_COMPLETE) return {49, std::nullopt};
      client_name = text_of(client);
      gss_release_name(&minor, &client);
      gss_name_t target = GSS_C_NO_NAME;
      gss_inquire_context(&minor, context_, nullptr, &target, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
      target_name = text_of(target);
      gss_release_name(&minor, &target);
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
    answer_confidential = confidential != 0;
    gss_release_buffer(&minor, &output);
    return {final_result, std::nullopt};
  }

  const LDAPPluginConnection* watched = nullptr;  // whose bind flag each request records
  std::vector<int> flag_seen;
  std::string client_name;
  std::string target_name;
  std::string answer;
  bool answer_confidential = true;
  int final_result = 0;
  unsigned char offered_layers = 0x07;  // every layer

 private:
  enum class Stage { accepting, awaiting_empty, offered };

  BindReply offer() {
    // The layers, and the largest buffer: the client answers the same whatever we offer.
    const unsigned char layers[4] = {offered_layers, 0xff, 0xff, 0xff};
    gss_buffer_desc input{sizeof layers, const_cast<unsigned char*>(layers)};
    gss_buffer_desc output{0, nullptr};
    OM_uint32 minor = 0;
    if (gss_wrap(&minor, context_, 0, GSS_C_QOP_DEFAULT, &input, nullptr, &output) !=
        GSS_S_COMPLETE)
      return {80, std::nullopt};
    std::string wrapped(static_cast<const char*>(output.value), output.length);
    gss_release_buffer(&minor, &output);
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
    char pattern[] = "/tmp/krbsasl-kdc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = dir_ / "commands.log";
    port_ = free_loopback_port();
    machine_ = machine_name();
    std::string p = std::to_string(port_);
    std::ofstream(dir_ / "krb5.conf")
        << "[libdefaults]\n  default_realm = " << kRealm
        << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
           "  dns_canonicalize_hostname = false\n  rdns = false\n  udp_preference_limit = 1\n"
           "  default_ccache_name = FILE:"
        << (dir_ / "ccache").string() << "\n[realms]\n  " << kRealm
        << " = {\n    kdc = 127.0.0.1:" << p << "\n  }\n[domain_realm]\n  " << kServerHost << " = "
        << kRealm << "\n  " << kLowerCaseHost << " = " << kRealm << "\n  " << machine_ << " = "
        << kRealm << "\n";
    std::ofstream(dir_ / "kdc.conf")
        << "[kdcdefaults]\n  kdc_listen = 127.0.0.1:" << p << "\n  kdc_tcp_listen = 127.0.0.1:" << p
        << "\n[realms]\n  " << kRealm
        << " = {\n    database_name = " << (dir_ / "principal").string()
        << "\n    key_stash_file = " << (dir_ / "stash").string()
        << "\n    acl_file = " << (dir_ / "kadm5.acl").string()
        << "\n  }\n[logging]\n  kdc = FILE:" << (dir_ / "kdc.log").string()
        << "\n  default = FILE:" << (dir_ / "krb5.log").string() << "\n";
    std::ofstream(dir_ / "kadm5.acl") << "";
    ::setenv("KRB5_CONFIG", (dir_ / "krb5.conf").c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", (dir_ / "kdc.conf").c_str(), 1);
    ::setenv("KRB5RCACHEDIR", dir_.c_str(), 1);

    ASSERT_EQ(
        run_program({kdc_program("kdb5_util"), "create", "-s", "-r", kRealm, "-P", "master-key-pw"},
                    log_),
        0)
        << log_;
    keytab_ = dir_ / "ldap.keytab";
    std::string service = "LDAP/" + std::string(kServerHost);
    std::string own = "LDAP/" + machine_;
    std::string lower = "ldap/" + std::string(kLowerCaseHost);
    for (const std::string& query :
         {"addprinc -pw " + std::string(kPassword) + " " + kUser, "addprinc -randkey " + service,
          "addprinc -randkey " + own, "addprinc -randkey " + lower,
          "ktadd -k " + keytab_.string() + " " + service + " " + own + " " + lower})
      ASSERT_EQ(run_program({kdc_program("kadmin.local"), "-r", kRealm, "-q", query}, log_), 0)
          << query;

    std::string kdc = kdc_program("krb5kdc");
    kdc_pid_ = spawn_program({kdc, "-n", "-r", kRealm}, log_);
    ASSERT_GT(kdc_pid_, 0) << "cannot start " << kdc;
    server_guard::watch_pid(kdc_pid_);
    for (int i = 0; i < 200 && !port_accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port_accepts(port_)) << "the KDC did not start; see " << log_;

    krb5_gss_register_acceptor_identity(keytab_.c_str());
    LDAPPlugin* plugin = nullptr;
    ASSERT_EQ(ldap_plugin_load(stage_library("krbsasl").c_str(), &plugin), 0);
    plugin_ = plugin;
  }

  static void TearDownTestSuite() {
    ldap_plugin_unload(plugin_);
    plugin_ = nullptr;
    if (kdc_pid_ > 0) {
      ::kill(kdc_pid_, SIGTERM);
      int status = 0;
      ::waitpid(kdc_pid_, &status, 0);
      server_guard::forget_pid(kdc_pid_);
      kdc_pid_ = 0;
    }
    if (std::getenv("LDA_KEEP_KDC") == nullptr) fs::remove_all(dir_);
  }

 protected:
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
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_MAJOR_OUT, major_out);
    return block;
  }

  static int get_int(LDAPPluginPBlock* block, int id) {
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
      if (ticket_rc == 0) release_ticket(ticket_block.get());
    }
    // Not owned: the dispose operation frees it.
    LDAPPluginPBlock* bind_block(const char* host) {
      return KdcRealm::bind_block(&live.handle, host, &major_out);
    }
    int bind(LDAPPluginPBlock* block) { return call(LDAP_PLUGIN_SASL_BIND_OPERATION, block); }
    int dispose(LDAPPluginPBlock* block) { return call(LDAP_PLUGIN_SASL_DISPOSE_OPERATION, block); }

    Acceptor acceptor;
    LdapResponder responder{[this](const BindRequest& r) { return acceptor(r); }};
    Connection live{responder.url()};
    Block ticket_block;
    int ticket_rc = -1;
    int major_out = -1;
  };

  static fs::path dir_;
  static fs::path log_;
  static fs::path keytab_;
  static int port_;
  static pid_t kdc_pid_;
  static std::string machine_;
  static LDAPPlugin* plugin_;
};

fs::path KdcRealm::dir_;
fs::path KdcRealm::log_;
fs::path KdcRealm::keytab_;
int KdcRealm::port_ = 0;
pid_t KdcRealm::kdc_pid_ = 0;
std::string KdcRealm::machine_;
LDAPPlugin* KdcRealm::plugin_ = nullptr;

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
    void* cache = &rc;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_KRB_CACHE, &cache);
    EXPECT_EQ(cache, nullptr) << "a destroyed cache is not handed out again";
  }
}

TEST_F(KdcRealm, WrongPasswordOrUnknownUserGetsNoTicket) {
  static std::string seen;
  seen.clear();
  dirclient_set_debug_sink([](unsigned int, const char* text) { seen += text; });
  write_ldap_debug(0xc8110000 | 0xc8010000);
  const char* cases[][2] = {{"cn=alice", "not-the-password"}, {"cn=bob", kPassword}};
  for (auto& c : cases) {
    int rc = -1;
    Block block = ticket(c[0], c[1], &rc);
    EXPECT_EQ(rc, 1) << c[0];
    void* context = &rc;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_KRB_CONTEXT, &context);
    EXPECT_EQ(context, nullptr) << "nothing is handed over after a failure";
  }
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
  EXPECT_NE(seen.find("krb5_get_init_creds_password() failed.\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("not-the-password"), std::string::npos);
  EXPECT_EQ(seen.find(kPassword), std::string::npos);
}

TEST_F(KdcRealm, BindCompletesTheContextAndSendsTheSpecifiedAnswer) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  ASSERT_EQ(session.bind(block), 0) << "see " << log_;

  const Acceptor& acceptor = session.acceptor;
  EXPECT_EQ(acceptor.client_name, "alice@LDA.TEST");
  EXPECT_EQ(acceptor.target_name, "LDAP/ldap.lda.test@LDA.TEST");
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
  EXPECT_EQ(session.acceptor.target_name, "LDAP/" + machine_ + "@LDA.TEST");
  session.dispose(block);
}

TEST_F(KdcRealm, UnknownServiceGivesGssFailureBeforeAnythingIsSent) {
  Session session;
  ASSERT_EQ(session.ticket_rc, 0);
  LDAPPluginPBlock* block = session.bind_block("nosuchservice.lda.test");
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
  ASSERT_EQ(gss_acquire_cred(&minor, GSS_C_NO_NAME, 0, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                             &credential, nullptr, nullptr),
            GSS_S_COMPLETE);
  gss_krb5_ccache_name(&minor, "MEMORY:krbsasl-empty", nullptr);

  berval handle{0, reinterpret_cast<char*>(credential)};
  LDAPPluginPBlock* block = session.bind_block(kServerHost);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_CREDENTIALS, &handle);
  EXPECT_EQ(session.bind(block), 0);
  session.dispose(block);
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
  EXPECT_EQ(session.responder.requests().size(), 2u) << "the answer that must fail is not sent";
  EXPECT_TRUE(session.acceptor.answer.empty());
  EXPECT_EQ(session.live.handle.sasl_bind_in_progress, 0);
  session.dispose(block);
}
