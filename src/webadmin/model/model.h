// The administration model's base: the signed-on administrator's credentials that every
// model call binds with, the one routine that turns a failed library call into an
// exception, the exception tree with its code tables, the DN and path helpers, and the
// host-name wrapper LDAWSA.
//
// Every exception below is recoverable, carries its message number as its error id, and
// takes its text from a message catalogue in the user's locale ("ldam.cat", or
// "ldapadm.cat" and "ldawsa.cat" where said). Page handlers catch LDAException and show
// text() in the status block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "exception.h"
#include "value_base.h"

typedef struct _CFG _CFG;

// ---- exceptions ------------------------------------------------------------------

// The class library's invalid-parameter exception: an enumeration value that has no
// mapping in either direction.
class IInvalidParameter : public IException {
 public:
  explicit IInvalidParameter(std::string text) : IException(std::move(text)) {}
  const char* name() const override { return "IInvalidParameter"; }
};

class LDAException : public IException {
 public:
  explicit LDAException(unsigned long errorId, std::string text = {});
  const char* name() const override { return "LDAException"; }
};

class LDAPError : public LDAException {
 public:
  using Substitution = std::optional<std::string>;

  // Message `message` of "ldam.cat" with up to nine substitutions.
  explicit LDAPError(unsigned long message, const Substitution& s1 = {},
                     const Substitution& s2 = {}, const Substitution& s3 = {},
                     const Substitution& s4 = {}, const Substitution& s5 = {},
                     const Substitution& s6 = {}, const Substitution& s7 = {},
                     const Substitution& s8 = {}, const Substitution& s9 = {});
  // No text yet: setText gives it one.
  LDAPError();
  LDAPError& setText(unsigned long message, const Substitution& s1 = {},
                     const Substitution& s2 = {}, const Substitution& s3 = {},
                     const Substitution& s4 = {}, const Substitution& s5 = {},
                     const Substitution& s6 = {}, const Substitution& s7 = {},
                     const Substitution& s8 = {}, const Substitution& s9 = {});
  const char* name() const override { return "LDAPError"; }

 protected:
  // A text already made (the subclasses that choose their catalogue or message first).
  LDAPError(unsigned long errorId, std::string text);
};

// A failed call of the server administration library.
class LDAPAPIError : public LDAPError {
 public:
  // %1 is callName when one is given, else rc in decimal; %2 to %9 the further strings.
  LDAPAPIError(int rc, const char* callName, const Substitution& s2 = {},
               const Substitution& s3 = {}, const Substitution& s4 = {},
               const Substitution& s5 = {}, const Substitution& s6 = {},
               const Substitution& s7 = {}, const Substitution& s8 = {},
               const Substitution& s9 = {});
  const char* name() const override { return "LDAPAPIError"; }
  int returnCode() const { return rc_; }

  // The message of "ldam.cat" for a library code (47 for any code not in the table).
  static unsigned long messageFor(int rc);

 private:
  int rc_;
};

// A failed LDAP call (client library or confkit handle); keeps the LDAP result code.
class LDAPAPIError2 : public LDAPError {
 public:
  explicit LDAPAPIError2(int rc);
  const char* name() const override { return "LDAPAPIError2"; }
  std::int32_t resultCode() const { return rc_; }

  // The message for an LDAP result code; nullopt when the table has none (message 95).
  static std::optional<unsigned long> messageFor(int rc);

 protected:
  // The message number and text already chosen.
  LDAPAPIError2(int rc, std::pair<unsigned long, std::string> message);
  // The number and text LDAPAPIError2(rc) takes.
  static std::pair<unsigned long, std::string> messageText(int rc);

 private:
  std::int32_t rc_;
};

// A failed confkit operation, with the handle's error details.
class CFGAPIError : public LDAPAPIError2 {
 public:
  CFGAPIError(_CFG* handle, int rc);
  const char* name() const override { return "CFGAPIError"; }

  const std::string& attribute() const { return attribute_; }
  int fileLine() const { return line_; }
  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int extendedCode() const { return extended_; }

  // The value of one detail type of a message row ("value", "min", "dn", ...).
  static std::string getTypeValue(_CFG* handle, const std::string& type);

 private:
  struct Details;
  CFGAPIError(_CFG* handle, int rc, const Details& details);

  std::string attribute_;
  int line_ = 0;
  int minimum_ = 0;
  int maximum_ = 0;
  int extended_ = 0;
};

class LDAPFSTooSmall : public LDAPError {
 public:
  LDAPFSTooSmall(const std::string& drive, const std::string& requiredMB,
                 const std::string& freeMB);
  const char* name() const override { return "LDAPFSTooSmall"; }
};

class LDAPSuffixExists : public LDAPError {
 public:
  LDAPSuffixExists();
  const char* name() const override { return "LDAPSuffixExists"; }
};

// A failure that the debug simulation was told to make.
class DebugModelException : public LDAPError {
 public:
  explicit DebugModelException(const std::string& operation);
  const char* name() const override { return "DebugModelException"; }
};

// A failed system call; code is an errno value.
class OSError : public LDAException {
 public:
  OSError(unsigned long code, IExceptionLocation where, const char* function);
  const char* name() const override { return "OSError"; }
  unsigned long code() const { return code_; }
  // The description of an error code: the system's text, or message 12 of "libhtml.cat".
  virtual std::string Description(unsigned long code) const;

 protected:
  OSError(unsigned long code, IExceptionLocation where, const char* function,
          const std::string& description);
  static std::string systemDescription(unsigned long code);

 private:
  unsigned long code_;
};

// A failed network call. The code is a Winsock number where one names the failure (see
// LDAWSA), else the errno value.
class WSAError : public OSError {
 public:
  WSAError(unsigned long code, IExceptionLocation where, const char* function);
  const char* name() const override { return "WSAError"; }
  // The message of "ldawsa.cat" for the code, else as OSError.
  std::string Description(unsigned long code) const override;
  static std::optional<unsigned long> messageFor(unsigned long code);

 private:
  static std::string describe(unsigned long code);
};

// ---- the model base --------------------------------------------------------------

class LDAModel : public ValueBase {
 public:
  std::string asDebugInfo() const override { return "LDAModel"; }

  // The signed-on user: DN (normalised) and password, used by every bind of the model.
  static void setUser(const std::string& dn);
  static const std::string& user() { return _user; }
  static const std::string& password() { return _passwd; }

  // No switch of identity on this platform; only traced.
  static void switchID(const char* identity);
  void becomeUser(const std::string& user, const std::string& password);

  // Throws LDAPAPIError(rc, name); the name reaches the text only for rc 26.
  [[noreturn]] static void apiError(int rc, const char* callName);
  // Traces the outside call's name and hands a non-zero result to apiError.
  static void checkResult(const char* callName, int rc);

  // Whether the signed-on user is the administrator of back end "rdbm".
  bool hasAdminAuthority() const;

  // The administrator DN (as srvadmin normalises it) and password of back end "rdbm",
  // fetched once per process. A failure throws LDAPAPIError.
  static const std::string& administratorDN();
  static const std::string& administratorPassword();
  // Forgets the fetched administrator credentials and the signed-on user (tests).
  static void resetForTesting();

 protected:
  static std::string _user;
  static std::string _passwd;
};

// ---- helpers ---------------------------------------------------------------------

// The DN in srvadmin's canonical form. DNs longer than 1023 bytes (3071 for UTF-8) are
// refused with LDAPAPIError2(34), never cut.
std::string Normalize_lcp_DN(const std::string& dn);
std::string Normalize_utf8_DN(const std::string& dn);

// The installation home as the server key names it.
std::string Long_LDAP_Home();
// Paths have no short form here: the path unchanged.
std::string Short_Path(const std::string& path);

// Upper-cases ASCII letters; DNs compare this way.
std::string upper_case(std::string text);

// ---- the network wrapper ---------------------------------------------------------

class LDAWSA {
 public:
  static void Startup(unsigned char major = 1, unsigned char minor = 1);
  static void Cleanup();
  static const char* getHostName();
  static unsigned short GetVersion();
  static unsigned short GetHighVersion();
  static const char* GetDescription();
  static const char* GetSystemStatus();
  static unsigned short GetMaxSockets();
  static unsigned short GetMaxUdpDg();
  static bool started() { return _started != 0; }
  // The Winsock number for an errno value of a network call, or the value itself.
  static unsigned long winsockCode(int error);

 private:
  static int _started;
};
