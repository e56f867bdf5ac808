// A throw-away OpenLDAP slapd for tests: its own temporary directory, a free loopback
// port, started in the foreground as a child process and stopped by its pid.
//
// It listens for plain LDAP on port() and for LDAP over TLS on securePort(), with a
// self-signed certificate for "localhost" (certificateFile(), PEM, in directory()).
//
// Directory: "o=example" (back-mdb) with the entries given to start(), administered by
// kAdminDN, whose own small back-ldif database lets slapd accept it as a root DN although
// it lies outside "o=example".
#pragma once

#include <sys/types.h>

#include <string>

class SlapdServer {
 public:
  static constexpr const char* kAdminDN = "cn=Directory Admin";
  static constexpr const char* kAdminPassword = "admin-secret";
  static constexpr const char* kSuffix = "o=example";

  SlapdServer() = default;
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Loads ldif into "o=example" and starts slapd; returns false (with why()) when the
  // server cannot be set up or does not answer within ten seconds. settings (whole
  // configuration lines) go before the first database.
  bool start(const std::string& ldif, const std::string& settings = "");
  // Stops slapd and removes its directory.
  void stop();
  // Stops slapd (SIGTERM, then SIGKILL) and keeps its directory, port and data.
  void halt();
  // Starts slapd again on the same ports and data; false when it does not answer.
  bool restart();

  int port() const { return port_; }
  int securePort() const { return securePort_; }
  const std::string& directory() const { return dir_; }
  std::string certificateFile() const { return dir_ + "/cert.pem"; }
  const std::string& why() const { return why_; }

 private:
  bool launch();
  std::string dir_;
  int port_ = 0;
  int securePort_ = 0;
  pid_t pid_ = -1;
  std::string why_;
};
