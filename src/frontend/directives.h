// The registrations the configuration readers make: plug-in directives, the fixed
// notification, transaction, quenplug and Kerberos plug-ins, the built-in DN extended
// operation, the pending suffix list, default referrals, a back end's common settings and
// the publication of the result to utilcore's slapi_global.
//
// Plug-in libraries are loaded (dlopen through srvplugapi) only by the callers that run in
// server mode; the readers never call these in tool mode. Results are LDAP codes as the
// readers pass them on: 0, 1, 80 (a plug-in could not be made), 90 (no memory).
//
// Start-up only, on the main thread; every list lives for the process (server_state()).
#pragma once

#include <string>
#include <vector>

#include "slapi_backend.h"
#include "srvplugapi.h"

inline constexpr const char* kDnExtendedOpOid = "1.3.18.0.2.12.30";
inline constexpr const char* kNotificationOids[2] = {"1.3.18.0.2.12.1", "1.3.18.0.2.12.3"};
inline constexpr const char* kTransactionOids[2] = {"1.3.18.0.2.12.5", "1.3.18.0.2.12.6"};

// The plug-in type of a directive's type name (any case): preoperation 3, database 1,
// postoperation 4, extendedop 2, audit 7; -1 for another name.
int plugin_type(const char* name);

// words: type, library, init function, arguments. See the header comment for results.
int plugin_directive(Backend* be, int count, char** words);

enum class FixedPlugin { notification, transactions };
// Creates the plug-in (the process-wide one is replaced) and registers it as an extended
// operation.
int register_fixed_extop(FixedPlugin which);
// Creates the plug-in anew and makes it the process-wide one, without registering it as an
// extended operation: 0, 80 or 90.
int renew_fixed(FixedPlugin which);
// Creates a further instance and inserts it on the back end.
int register_fixed_on_backend(Backend* be, FixedPlugin which);
// quenplug and, with Kerberos on, kerbplug on the back end.
int register_quenplug_and_kerberos(Backend* be, bool kerberos, bool identity_map);

// The built-in DN extended operation ("1.3.18.0.2.12.30"): newExtop, its init function
// and the handler. The request value is BER { INTEGER flag, OCTET STRING DN, ... }; the
// response { { INTEGER code, OCTET STRING normal form or "" } ... }, one per DN.
Slapi_PBlock* newExtop(int type, SLAPI_FUNC init, int argc, char** argv);
extern "C" int initDnExOp(Slapi_PBlock* pb);
extern "C" int dnExOpHandler(Slapi_PBlock* pb);
int register_dn_extop();

// The pending suffix list: keeps only the topmost suffixes (exact byte comparison).
class SuffixList {
 public:
  void add(std::string dn);
  // Hands every suffix to the back end's suffix array and empties the list: 0 or 90.
  int flush_into(Backend* be);
  const std::vector<std::string>& suffixes() const { return suffixes_; }

 private:
  std::vector<std::string> suffixes_;  // the head first
};

// Appends to the default referral list: 0 or 90.
int add_default_referral(const char* url);

// The process-wide settings a back end takes (values only; the readers register the
// notification and transaction plug-ins themselves).
int set_common_backend_settings(Backend* be);

// Puts the back-end list, the administrator DN and the extended-operation list into
// slapi_global.
void publish_settings();

// A decimal text's number, traced as the cipher value.
int cipher_value(const char* text);
