// The server's process-wide settings that the configuration readers fill and the back ends,
// the directives and serverhost read. One struct behind one accessor, set at start-up on
// the main thread; texts are owned copies.
#pragma once

#include <string>
#include <vector>

#include "slapi_backend.h"
#include "srvplugapi.h"

// Password encryption codes ("PWencryption", "zorvex-slapdPwEncryption").
inline constexpr int PW_ENCODING_IMASK = 0;
inline constexpr int PW_ENCODING_NONE = 1;
inline constexpr int PW_ENCODING_SHA = 2;
inline constexpr int PW_ENCODING_MD5 = 3;
inline constexpr int PW_ENCODING_CRYPT = 4;

// SSL modes ("security").
inline constexpr int SSL_MODE_NONE = 1;
inline constexpr int SSL_MODE_ONLY = 2;
inline constexpr int SSL_MODE_BOTH = 3;

// What the caller of a reader is (its "caller kind"): 1 the server, 4 massload.
inline constexpr int CALLER_SERVER = 1;
inline constexpr int CALLER_MASSLOAD = 4;

struct ServerState {
  int size_limit = 500;
  int time_limit = 3600;
  int pw_encoding = PW_ENCODING_IMASK;
  std::vector<std::string> default_referrals;
  std::string admin_dn;
  std::string admin_pw;
  int port = 389;
  int secure_port = 636;
  int ssl_mode = SSL_MODE_NONE;
  int ssl_client_auth = 0;
  std::string ssl_certificate;
  int ssl_cipher_specs = 0;
  std::string ssl_key_ring_file;
  std::string ssl_key_ring_pw;
  std::string repl_key_ring_file;
  std::string repl_key_ring_pw;
  std::string crl_host;
  int crl_port = 0;
  std::string crl_user;
  std::string crl_password;
  bool krb_support = false;
  bool krb_identity_map = false;
  std::string krb_realm;
  std::string krb_admin_dn;
  bool notification_on = true;
  bool transactions_on = false;
  bool replica = false;
  std::string master_dn;
  std::string master_pw;
  std::string peer_dn;
  std::string peer_pw;
  MasterServer master_server = {nullptr, 0};
  bool server_mode = false;
  int caller_kind = CALLER_MASSLOAD;

  // Plug-ins and their lists (srvplugapi's objects, never freed: they live for the process).
  Slapi_PluginList* extended_ops = nullptr;
  Slapi_PluginList* audit_plugins = nullptr;
  bool audit_present = false;
  Slapi_PBlock* notification_plugin = nullptr;
  Slapi_PBlock* transaction_plugin = nullptr;
  bool notification_registered = false;

  // The published back-end list and administrator DN (slapi_global points here).
  std::string published_admin_dn;
};

ServerState& server_state();
// Back to the start-up values, dropping every back end (tests and serverhost runs).
void reset_server_state();
