/*
 * Builds a temporary home for a managed slapd, tears it down again, and offers a simple bind to
 * probe a server as a client. The home takes effect through the process environment, so one home
 * is current at a time; the port is set after LDAPHOME and the copied configuration are in place,
 * because it is stored there. The destructor stops the server before it removes the directory,
 * since the pid file that names the server lies inside.
 */
#include "managed_home.h"

#include <ldap.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "loopback.h"
#include "managed_slapd.h"
#include "server_guard.h"
#include "srvadmin.h"

ManagedHome::ManagedHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lda-managed-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  setenv("LDAPHOME", path_.c_str(), 1);
  setenv("LDA_SLAPD_HOST", "127.0.0.1", 1);
  setenv("QUARNINSTANCE", "LDAPQUARN", 1);
  std::filesystem::create_directories(path_ + "/etc");
  const char* source = getenv("LDA_SOURCE_DIR");
  std::filesystem::copy_file(
      std::string(source == nullptr ? "." : source) + "/data/config/slapd32.conf",
      path_ + "/etc/slapd32.conf");
  std::filesystem::permissions(
      path_ + "/etc/slapd32.conf",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (slapd_set_portnum(loopback::free_port()) != 0)
    throw std::runtime_error("cannot set the port");
  // Watched by file name, before any server exists, so a server started later is covered from the
  // moment its pid is written.
  server_guard::watch_pid_file(state_file("slapd.pid"));
}

ManagedHome::~ManagedHome() {
  kill_server();
  server_guard::forget_pid_file(state_file("slapd.pid"));
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ManagedHome::state_file(const std::string& name) const {
  return path_ + "/var/ldap/slapd/" + name;
}

pid_t ManagedHome::server_pid() const {
  return managed_slapd::pid_in_file(state_file("slapd.pid"));
}

bool ManagedHome::wait_for_state(int state, int timeout_ms) const {
  return managed_slapd::wait_for_run_state(state, std::chrono::milliseconds(timeout_ms));
}

void ManagedHome::kill_server() const {
  managed_slapd::stop_pid(server_pid(), std::chrono::seconds(5));
}

int try_bind(const std::string& scheme, int port, const std::string& dn,
             const std::string& password) {
  std::string url = scheme + "://127.0.0.1:" + std::to_string(port);
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS) return rc;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int never = LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
  int zero = 0;
  // A new TLS context makes libldap apply the certificate option set just before; the order
  // matters. Certificates go unchecked because the tests use self-signed ones.
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
  timeval timeout{5, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  berval credentials{password.size(), const_cast<char*>(password.c_str())};
  rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc;
}
