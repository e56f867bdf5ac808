// The two roads to directory entries: LDAP to the running server (OpenLDAP's libldap) and
// the configuration file directly (confkit). Each has one process-wide instance, bound
// with the signed-on user's credentials on first use; a failure leaves the instance unmade
// so the next use tries again.
#pragma once

#include <ostream>
#include <string>

#include "model.h"

typedef struct ldap LDAP;

class LDAConnectionToLDAP : public ValueBase {
 public:
  // Connects and binds; a refused bind throws LDAPAPIError2 with the LDAP result code.
  LDAConnectionToLDAP(const std::string& host, int port, const std::string& user,
                      const std::string& password);
  ~LDAConnectionToLDAP() override;
  LDAConnectionToLDAP(const LDAConnectionToLDAP&) = delete;
  LDAConnectionToLDAP& operator=(const LDAConnectionToLDAP&) = delete;
  std::string asDebugInfo() const override { return "LDAConnectionToLDAP"; }

  // The server's own connection: "localhost" on its LDAP port (or over TLS on its secure
  // port, as its SSL settings say), bound as the signed-on user, with the server's search
  // limits and dereferencing "always".
  static LDAConnectionToLDAP* theConnection();
  static void theConnection_delete();

  void init_and_bind(const std::string& host, const int& port, const std::string& user,
                     const std::string& password);
  // Without SSL: ldap://host:port. With SSL on or only and a usable key file: ldaps to
  // the local host on the secure port, trusting the certificates of the key file: PEM
  // certificates, or a PKCS#12 key database opened with the key database password or
  // the password stashed beside it.
  // SSL on without a usable key file falls back to plain LDAP; SSL only cannot connect.
  void init(const std::string& host, const int& port);
  void bind(const std::string& user, const std::string& password);
  LDAP* get_ld() const;

  // Client options; a refused option throws LDAPAPIError2.
  int get_Sizelimit() const;
  void set_Sizelimit(int value);
  int get_Timelimit() const;
  void set_Timelimit(int value);
  int get_Referrals() const;
  void set_Referrals(int value);  // 0 off, else on
  int get_Deref() const;
  void set_Deref(int value);
  // Kept by the connection: libldap has no such option.
  int get_Ref_Hop_Limit() const;
  void set_Ref_Hop_Limit(int value);
  // TLS cipher choice: a GnuTLS priority string.
  std::string get_SSL_Cipher() const;
  void set_SSL_Cipher(const std::string& value);
  // Network time-out in seconds (0: none).
  int get_SSL_Client_Timeout() const;
  void set_SSL_Client_Timeout(int seconds);

  // Host, port, user and the options; never the password.
  void print(std::ostream& out) const;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }

 private:
  int getIntOption(int option) const;
  void setIntOption(int option, int value);

  std::string host_;
  int port_;
  std::string user_;
  std::string password_;
  LDAP* handle_ = nullptr;
  int refHopLimit_ = 5;
};

std::ostream& operator<<(std::ostream& out, const LDAConnectionToLDAP& connection);

class LDAConnectionToCFG : public ValueBase {
 public:
  LDAConnectionToCFG(const std::string& host, int port, const std::string& user,
                     const std::string& password);
  ~LDAConnectionToCFG() override;
  LDAConnectionToCFG(const LDAConnectionToCFG&) = delete;
  LDAConnectionToCFG& operator=(const LDAConnectionToCFG&) = delete;
  std::string asDebugInfo() const override { return "LDAConnectionToCFG"; }

  static LDAConnectionToCFG* theCFGConnection();
  static void theCFGConnection_delete();

  void init_and_bind(const std::string& host, const int& port, const std::string& user,
                     const std::string& password);
  void init(const std::string& host, const int& port);
  void bind(const std::string& user, const std::string& password);
  _CFG* get_cfg() const;
  void print(std::ostream& out) const;

 private:
  std::string host_;
  int port_;
  std::string user_;
  std::string password_;
  _CFG* handle_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const LDAConnectionToCFG& connection);
