// The server's SSL settings: security mode, client authentication, secure port, cipher
// sets and the key database (file, certificate label, password). Everything is read and
// written through srvadmin; the LDAP connection uses the mode and the key database to
// reach the server over TLS.
#pragma once

#include <set>
#include <string>

#include "model.h"

class LDASSL : public LDAModel {
 public:
  enum Security { SSL_off = 0, SSL_on = 1, SSL_only = 2 };
  enum V2Cipher { v2_0 = 0, v2_1, v2_2, v2_3, v2_4, v2_5 };
  enum V3Cipher { v3_0 = 0, v3_1, v3_2, v3_3, v3_4, v3_5 };
  using V2CipherSet = std::set<V2Cipher>;
  using V3CipherSet = std::set<V3Cipher>;
  // Client authentication: 0 none configured, 1 server authentication, 2 server and
  // client authentication.
  using Authentication = int;

  static LDASSL* theSSL();
  std::string asDebugInfo() const override { return "LDASSL"; }

  Security getSecurity();
  void setSecurity(Security security);
  int getSecurePortNum();
  void setSecurePortNum(int port);
  Authentication getAuthType();
  void setAuthType(Authentication type);

  // Version 2 settings are not reachable through srvadmin.
  void getV2Ciphers(V2CipherSet& ciphers);
  void setV2Ciphers(const V2CipherSet& ciphers);
  void getV2SupportedCiphers(V2CipherSet& ciphers);

  int V3CiphersSupported();
  void getV3Ciphers(V3CipherSet& ciphers);
  void setV3Ciphers(const V3CipherSet& ciphers);
  void getV3SupportedCiphers(V3CipherSet& ciphers);

  // The key database; read once per process, replaced when a setter succeeds. The file
  // setting "none" is the empty name.
  const std::string& get_Kdb_Filename();
  void set_Kdb_Filename(const std::string& name);
  const std::string& get_Kdb_Label();
  void set_Kdb_Label(const std::string& label);
  const std::string& get_Kdb_Password();
  void set_Kdb_Password(const std::string& password);

  // Whether path names a regular file; a path beginning with "/" names a file below the
  // installation home (unless it already begins with the home's own path).
  static bool kdb_File_Exists(const std::string& path);
  // The stash beside the key file: its name up to the last "." then ".sth".
  static bool kdb_Password_Is_Stashed(const std::string& keyFile);
  static std::string stashFileName(const std::string& keyFile);

  // Why the server could not start with these settings, as its start would find it (the
  // key database opens with the password, or the stash when it is empty, and holds the
  // labelled certificate); empty when it could. Nothing is saved.
  static std::string startProblem(Security security, const std::string& file,
                                  const std::string& label, const std::string& password,
                                  Authentication authentication);

  // Mask conversions.
  static int maskOf(const V2CipherSet& ciphers);
  static int maskOf(const V3CipherSet& ciphers);
  static V3CipherSet v3SetOf(int mask);
  static Security securityOf(int libraryValue);
  static int libraryValueOf(Security security);

  static constexpr const char* kUndefined = "<[*UndefinedString*]>";
  static void resetForTesting();

 private:
  LDASSL() = default;
  Security security_ = SSL_off;
  Authentication authentication_ = 0;
};
