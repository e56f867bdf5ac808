/*
 * Reads the server configuration through a cfg_ handle and turns its entries into ServerState
 * fields, global settings and a chain of back ends. read_config32() opens and binds the handle,
 * LdifReader::read() takes the entries in a fixed order, finish() runs the last configure of the
 * store back ends, and final_check() either publishes the settings or closes the back ends.
 * Attributes flow through walk_entry() into a handler for each entry, and a nonzero result ends
 * the stage and is passed upwards. The stages share server_state() and g_backends, so their order
 * matters: plug-in registration, for example, depends on switches that the optional entries set.
 */
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "config.h"
#include "config_line.h"
#include "config_values.h"
#include "confkit.h"
#include "directives.h"
#include "ldtr.h"
#include "msgcore.h"
#include "server_state.h"
#include "srvplugapi.h"
#include "store_attr_info.h"
#include "stashutil.h"
#include "txnsys.h"
#include "utilcore.h"
#include "utilcore_server.h"

namespace {

constexpr const char* kConfigurationDn = "cn=Configuration";
constexpr const char* kSchemaDn = "cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
constexpr const char* kSchemaBackendDn =
    "cn=SchemaDB,cn=LDCF Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
constexpr const char* kRdbmBackendsDn = "cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
constexpr const char* kPrimaryDn =
    "cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
constexpr const char* kChangeLogDn =
    "cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";

// LDAP's noSuchObject result. read_entry() also returns it when a search succeeds but yields no
// message chain.
constexpr int kNoSuchObject = 32;

// Owns the array from cfg_get_values() and releases it on destruction, so a handler must copy any
// text it wants to keep. Pass it by reference: a copy would release the same array again.
struct Values {
  char** values = nullptr;
  ~Values() { cfg_value_free(values); }
  // Gives an empty string when there is no value, so handlers can compare or convert the result
  // without testing for null.
  const char* first() const { return values != nullptr && values[0] != nullptr ? values[0] : ""; }
  int count() const { return cfg_count_values(values); }
};

// Any text other than TRUE in some letter case counts as false, the empty string included.
bool is_true(const char* value) { return strcasecmp(value, "TRUE") == 0; }

// One attribute of an entry: its name and values; the handler's result ends the entry.
using AttributeHandler = std::function<int(const char* attribute, const Values& values, bool* known)>;

// Walks one bound configuration handle, which it borrows and does not close. Call read() first and
// finish() only after it succeeded, because finish() works on the back ends that read() put in the
// g_backends chain.
class LdifReader {
 public:
  LdifReader(_CFG* handle, bool server_mode, int kind)
      : handle_(handle), server_mode_(server_mode), kind_(kind) {}
  int read();
  // The finishing configure of the store back ends, then the suffix rewrite.
  int finish(bool recovery);

 private:
  int read_entry(const char* dn, const AttributeHandler& handler, bool* missing);
  int walk_entry(_CFGMessage* entry, const char* dn, const AttributeHandler& handler);
  int configuration_entry();
  int optional_entries();
  int schema_entry();
  int schema_backend();
  int store_backends();
  int store_backend(_CFGMessage* entry, const char* dn, bool common);
  int backend_attribute(Backend* be, const char* attribute, const Values& values, bool* known);

  _CFG* handle_;
  bool server_mode_;
  int kind_;
};

// Each value of an attribute, for the trace; a password's as "xxxx".
void trace_values(const char* attribute, const Values& values) {
  const bool secret = attr_is_password(attribute) != 0;
  for (int i = 0; values.values != nullptr && values.values[i] != nullptr; ++i)
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "%s: %s\n", attribute, secret ? "xxxx" : values.values[i]);
}

// Hands the entry's attributes to the handler one at a time and returns its last result. The walk
// stops at the first nonzero result, so attributes after a failing one are not applied.
int LdifReader::walk_entry(_CFGMessage* entry, const char* dn, const AttributeHandler& handler) {
  CFGAttributeCursor* cursor = nullptr;
  int rc = 0;
  for (char* attribute = cfg_first_attribute(handle_, entry, &cursor); attribute != nullptr;
       attribute = rc == 0 ? cfg_next_attribute(handle_, entry, cursor) : nullptr) {
    std::unique_ptr<char, decltype(&cfg_memfree)> owned(attribute, cfg_memfree);
    // These two describe the entry itself rather than a setting, so they are skipped before the
    // handler could report them as unknown.
    if (strcasecmp(attribute, "objectclass") == 0 || strcasecmp(attribute, "cn") == 0) continue;
    Values values;
    values.values = cfg_get_values(handle_, entry, attribute);
    if ((trcEvents & LDTR_MASK_DEBUG) != 0) trace_values(attribute, values);
    // Handlers only ever clear this flag. An unknown attribute causes message 126 but leaves rc at
    // 0, so the walk goes on with the next one.
    bool known = true;
    rc = handler(attribute, values, &known);
    if (!known) PrintMessage(0, MSG_KIND_ERROR, 126, attribute, dn);
  }
  // Reached after an early stop as well as after the last attribute, so the cursor is released
  // either way.
  cfg_ber_free(cursor);
  return rc;
}

// Finds one entry by its exact DN and walks it. The missing flag lets the caller choose whether
// absence is an error: a search giving 32, or 0 with a null chain, sets it and returns 32 without
// a message. Other search failures are reported here.
int LdifReader::read_entry(const char* dn, const AttributeHandler& handler, bool* missing) {
  _CFGMessage* chain = nullptr;
  const int rc = cfg_search_s(handle_, dn, CFG_SCOPE_BASE, "objectclass=*", nullptr, 0, &chain);
  // The entry passed to walk_entry() belongs to this chain, so the chain has to live until the
  // walk has returned.
  std::unique_ptr<_CFGMessage, decltype(&cfg_msgfree)> owned(chain, cfg_msgfree);
  *missing = rc == kNoSuchObject || (rc == 0 && chain == nullptr);
  if (*missing) return kNoSuchObject;
  if (rc != 0) {
    cfg_perror(handle_, nullptr);
    PrintMessage(0, MSG_KIND_ERROR, 124, dn);
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Retrieving configuration attributes FAILED rc = %d\n", rc);
    return rc;
  }
  return walk_entry(cfg_first_entry(handle_, chain), dn, handler);
}

// Uses the first value only. Text with no leading number, or no value at all, gives 0.
int number(const Values& values) { return std::atoi(values.first()); }

// Reads the mandatory top entry, then the optional front-end entry. A missing top entry is an
// error, and so is a top entry that leaves the administrator's DN or password empty.
int LdifReader::configuration_entry() {
  ServerState& s = server_state();
  bool missing = false;
  // Syslog bits are OR-ed onto the level already in force, so zorvex-slapdSysLogLevel can add bits
  // but not clear them. Attributes of the server's own connections are recognised without being
  // stored, which keeps them from being reported as unknown.
  int rc = read_entry(kConfigurationDn, [&](const char* a, const Values& v, bool* known) {
    const auto is = [a](const char* name) { return strcasecmp(a, name) == 0; };
    if (is("zorvex-slapdAdminDN")) {
      // One administrator DN is kept, so several values are refused rather than silently taking
      // the first.
      if (v.count() > 1) {
        LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error: more then one admin DN ");
        return 1;
      }
      s.admin_dn = to_utf8(v.first());
    } else if (is("zorvex-slapdAdminPW")) s.admin_pw = decoded_password(v.first());
    else if (is("zorvex-slapdSysLogLevel")) write_ldap_syslog(read_ldap_syslog() | syslog_bits(v.first()));
    else if (is("zorvex-slapdErrorLog")) write_g_errorFile(completed_name(v.first()).c_str());
    else if (is("zorvex-slapdPort")) s.port = number(v);
    else if (is("zorvex-slapdPwEncryption")) {
      s.pw_encoding = pw_encoding_code(v.first());
      LDTR_DEBUG(LDTR_LEVEL_CONFIG, "g_pw_encoding_format is %d \n", s.pw_encoding);
    } else if (is("zorvex-slapdTimeLimit")) s.time_limit = number(v);
    else if (is("zorvex-slapdSizeLimit")) s.size_limit = number(v);
    else if (is("zorvex-slapdConcurrentRW"))
      setenv("LDAP_CONCURRENTRW", is_true(v.first()) ? "OFF" : "ON", 1);
    else if (is("zorvex-slapdSortKeyLimit") || is("zorvex-slapdPagedResLmt") ||
             is("zorvex-slapdPagedSizeLmt") || is("zorvex-slapdIdleTimeOut") ||
             is("zorvex-slapdSortSrchAllowNonAdmin") || is("zorvex-slapdPagedResAllowNonAdmin") ||
             is("zorvex-slapdsupportedACIMechanisms") || is("zorvex-slapdVersion")) {
      // Connection settings of the server itself: nothing for the tools to keep.
    } else *known = false;
    return 0;
  }, &missing);
  if (missing) {
    PrintMessage(0, MSG_KIND_ERROR, 125, kConfigurationDn);
    return kNoSuchObject;
  }
  if (rc != 0) return rc;
  // Checked only after the whole entry has been walked, since the two attributes may come in
  // either order.
  if (s.admin_dn.empty() || s.admin_pw.empty()) {
    PrintMessage(0, MSG_KIND_ERROR, 24);
    return 24;
  }
  rc = read_entry("cn=Front End, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
    if (strcasecmp(a, "zorvex-slapdSetenv") != 0) {
      *known = false;
      return 0;
    }
    // Each value is a separate environment setting, unlike most attributes here, where only the
    // first value counts.
    for (int i = 0; v.values[i] != nullptr; ++i) put_environment(v.values[i]);
    return 0;
  }, &missing);
  // Without a front-end entry rc holds 32, which must not reach the caller as a failure.
  return missing ? 0 : rc;
}

// Pairs the DN of each optional entry with its handler and reads them in table order. An absent
// entry leaves its settings as they were, but a failure inside a present entry ends the whole
// reading. read() calls this for CALLER_SERVER only.
int LdifReader::optional_entries() {
  ServerState& s = server_state();
  struct Entry {
    const char* dn;
    AttributeHandler handler;
  };
  // Stores a number in the global parameter block, passing the address of a local as
  // slapi_pblock_set() expects for an integer. The result is 1 when there is no global block, so
  // init() has to run before this.
  const auto global_int = [](int id, const Values& v) {
    int value = number(v);
    Slapi_PBlock* global = getGlobalPBlock();
    return global != nullptr && slapi_pblock_set(global, id, &value) == 0 ? 0 : 1;
  };
  // The handlers hold references to the locals s and global_int, so the table must not outlive
  // this call.
  const Entry entries[] = {
      {"cn=Event Notification, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         if (strcasecmp(a, "zorvex-slapdEnableEventNotification") == 0) {
           s.notification_on = is_true(v.first());
           int on = s.notification_on ? 1 : 0;
           Slapi_PBlock* global = getGlobalPBlock();
           return global != nullptr && slapi_pblock_set(global, SLAPI_EVENT_ENABLE, &on) == 0 ? 0 : 1;
         }
         if (strcasecmp(a, "zorvex-slapdMaxEventsPerConnection") == 0) return global_int(SLAPI_EVENT_MAX_PER_CONN, v);
         if (strcasecmp(a, "zorvex-slapdMaxEventsTotal") == 0) return global_int(SLAPI_EVENT_MAX_TOTAL, v);
         *known = false;
         return 0;
       }},
      {"cn=Kerberos, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         const auto is = [a](const char* name) { return strcasecmp(a, name) == 0; };
         const char* value = v.first();
         if (is("zorvex-slapdKrbEnable") || is("zorvex-slapdKrbIdentityMap")) {
           // Both switches share the same parsing, and the reference picks the one to change. A
           // value that is neither TRUE nor FALSE leaves the flag as it was.
           bool& flag = is("zorvex-slapdKrbEnable") ? s.krb_support : s.krb_identity_map;
           if (is_true(value)) flag = true;
           else if (strcasecmp(value, "FALSE") == 0) flag = false;
         } else if (is("zorvex-slapdKrbRealm")) s.krb_realm = upper_case(value);
         else if (is("zorvex-slapdKrbKeyTab")) {
           const std::string file = completed_name(value);
           LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Env'ing keytab file %s \n", file.c_str());
           setenv("KRB5_KTNAME", file.c_str(), 1);
         } else if (is("zorvex-slapdKrbAdminDN")) {
           // An unacceptable name empties the stored DN and lets reading continue, so an earlier
           // value does not stay in force.
           if (!kerberos_name(value)) {
             LDTR_DEBUG(LDTR_LEVEL_CONFIG, " Bad value for kerberos Admin DN\n");
             s.krb_admin_dn.clear();
           } else {
             std::string dn = value;
             // The text is normalised in place. Assigning through c_str() measures it again up to
             // its terminator, so a shorter result does not carry along the tail of the old text.
             dn_normalize_light_esc(dn.data());
             s.krb_admin_dn = dn.c_str();
           }
         } else *known = false;
         return 0;
       }},
      {"cn=Master Server, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         const auto is = [a](const char* name) { return strcasecmp(a, name) == 0; };
         const char* value = v.first();
         if (is("zorvex-slapdMasterDN")) {
           s.master_dn = to_utf8(value);
           // Naming a master is what marks this server as a replica; the master's password or
           // referral alone does not.
           s.replica = true;
         } else if (is("zorvex-slapdMasterPW")) s.master_pw = decoded_password(value);
         else if (is("zorvex-slapdMasterReferral")) {
           // The URL is a malloc'ed string owned by the state. The old one is released before
           // being replaced, and the new one is duplicated because the attribute's values are
           // freed after the handler returns.
           std::free(s.master_server.ms_url);
           s.master_server = {strdup(value), 0};
         } else if (is("zorvex-slapdPeerDN")) s.peer_dn = to_utf8(value);
         else if (is("zorvex-slapdPeerPW")) s.peer_pw = decoded_password(value);
         else {
           *known = false;
           return 0;
         }
         LDTR_DEBUG(LDTR_LEVEL_CONFIG, " Attribute %s: has value %s \n", a,
                    attr_is_password(a) ? "xxxx" : value);
         return 0;
       }},
      {"cn=Referral, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         if (strcasecmp(a, "zorvex-slapdReferral") != 0) {
           *known = false;
           return 0;
         }
         for (int i = 0; v.values[i] != nullptr; ++i) {
           LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Setting Default Referral : %s\n", v.values[i]);
           // A referral that can't be added ends the loop and the reading of the configuration;
           // the referrals added before it remain.
           if (int rc = add_default_referral(v.values[i]); rc != 0) return rc;
         }
         return 0;
       }},
      {"cn=Transaction, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         const auto is = [a](const char* name) { return strcasecmp(a, name) == 0; };
         if (is("zorvex-slapdMaxOpPerTransaction")) tran_api_set_maxop(number(v));
         else if (is("zorvex-slapdMaxNumOfTransactions")) tran_api_set_maxnum(number(v));
         else if (is("zorvex-slapdMaxTimeLimitOfTransactions")) tran_api_set_tlimit(number(v));
         else if (is("zorvex-slapdTransactionEnable")) s.transactions_on = is_true(v.first());
         else *known = false;
         return 0;
       }},
      {"cn=SSL, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         const auto is = [a](const char* name) { return strcasecmp(a, name) == 0; };
         const char* value = v.first();
         if (is("zorvex-slapdSecurePort")) s.secure_port = number(v);
         else if (is("zorvex-slapdSecurity")) {
           // Both settings that ask for SSL are refused with message 158 and result 118. Any other
           // value is accepted here and changes nothing.
           if (strcasecmp(value, "sslonly") == 0 || strcasecmp(value, "ssl") == 0) {
             PrintMessage(0, MSG_KIND_ERROR, 158);
             return 118;
           }
         } else if (is("zorvex-slapdSslAuth")) {
           // Only serverclientauth changes the state. The value serverauth is valid but leaves
           // ssl_client_auth alone, and anything else ends the reading with 1.
           if (strcasecmp(value, "serverclientauth") == 0) s.ssl_client_auth = 1;
           else if (strcasecmp(value, "serverauth") != 0) {
             LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error; invalid value for %s \n", a);
             return 1;
           }
         } else if (is("zorvex-slapdSslCertificate")) s.ssl_certificate = strcasecmp(value, "none") == 0 ? "" : value;
         else if (is("zorvex-slapdSslCipherSpecs")) {
           s.ssl_cipher_specs = cipher_value(value);
           // Zero means that no cipher was selected, so the default mask 0x3F00 is used; the trace
           // and message 38 then show it as a number, 16128 in decimal for the trace.
           if (s.ssl_cipher_specs == 0) {
             s.ssl_cipher_specs = 0x3F00;
             LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Use default cipherspecs=%d\n", s.ssl_cipher_specs);
           }
           PrintMessage(0, MSG_KIND_NOTICE, 38, s.ssl_cipher_specs);
         } else if (is("zorvex-slapdSslKeyDatabase")) {
           // A file name already in the state wins over the configured one, and "none" leaves the
           // name empty.
           if (s.ssl_key_ring_file.empty() && strcasecmp(value, "none") != 0) s.ssl_key_ring_file = completed_name(value);
         } else if (is("zorvex-slapdSslKeyDatabasePW")) {
           if (strcasecmp(value, "none") != 0) s.ssl_key_ring_pw = decoded_password(value);
         } else *known = false;
         return 0;
       }},
      {"cn=CRL, cn=SSL, cn=Configuration", [&](const char* a, const Values& v, bool* known) {
         const auto is = [a](const char* name) { return strcasecmp(a, name) == 0; };
         const char* value = v.first();
         if (is("zorvex-slapdLdapCrlHost")) s.crl_host = value;
         else if (is("zorvex-slapdLdapCrlPort")) s.crl_port = number(v);
         else if (is("zorvex-slapdLdapCrlUser")) s.crl_user = to_utf8(value);
         else if (is("zorvex-slapdLdapCrlPassword")) {
           if (strcasecmp(value, "none") != 0) s.crl_password = decoded_password(value);
         } else *known = false;
         return 0;
       }},
  };
  for (const Entry& entry : entries) {
    bool missing = false;
    const int rc = read_entry(entry.dn, entry.handler, &missing);
    // The missing flag is tested as well as rc, because an absent entry also returns a nonzero
    // result.
    if (!missing && rc != 0) return rc;
  }
  // Placed after the loop so that the message carries the port read from the SSL entry.
  if ((s.ssl_mode & 2) != 0) PrintMessage(0, MSG_KIND_WARNING, 35, s.secure_port);
  return 0;
}

// Loads one schema file named by the configuration. If it can't be opened, the outcome depends on
// its role: an addition is skipped with 0, while an included file gives message 12 and result 1.
int schema_file(const char* name, bool addition) {
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Processing file %s\n", name);
  const std::string file = completed_name(name);
  // Opened only to find out whether it can be read; the calls below receive the name and not this
  // stream.
  if (std::FILE* f = std::fopen(file.c_str(), "r")) {
    std::fclose(f);
  } else {
    if (addition) {
      LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Couldn't find modified schema file!! \n");
      return 0;
    }
    PrintMessage(0, MSG_KIND_ERROR, 12, file.c_str());
    return 1;
  }
  alertSvcMgr(2, 0);
  // The store's tables follow every type the configuration's schema defines.
  attr_info_add_configured(file.c_str());
  return ldcf_api_schema_parse(file.c_str());
}

int LdifReader::schema_entry() {
  bool missing = false;
  // Additions are only collected during the walk and parsed after it. They may build on the
  // included schema, and the two attributes can appear in the entry in either order.
  std::vector<std::string> additions;
  int rc = read_entry(kSchemaDn, [&](const char* a, const Values& v, bool* known) {
    if (strcasecmp(a, "zorvex-slapdSchemaCheck") == 0) {
      // Level 0 stands for an unrecognised option, which ends the entry with 80.
      if (const int level = schema_check_level(v.first()); level != 0) {
        ldcf_api_set_schema_check(level);
        return 0;
      }
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "Options for schema check are V3, V3_LENIENT, and V2 \n");
      return 80;
    }
    if (strcasecmp(a, "zorvex-slapdIncludeSchema") == 0) {
      for (int i = 0; v.values[i] != nullptr; ++i)
        if (int file_rc = schema_file(v.values[i], false); file_rc != 0) return file_rc;
      LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Done processing schema files \n");
      return 0;
    }
    if (strcasecmp(a, "zorvex-slapdSchemaAdditions") == 0) {
      for (int i = 0; v.values[i] != nullptr; ++i) additions.emplace_back(v.values[i]);
      return 0;
    }
    *known = false;
    return 0;
  }, &missing);
  if (missing) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error. Missing def'n of cn=Zorvex Lumeris\n");
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error; missing definition for schema \n");
    return kNoSuchObject;
  }
  if (rc != 0) return rc;
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Getting modified shcema info ");
  // Runs only when the entry was read without error. Each addition is parsed in the order its
  // value was listed, and the first one that fails to parse stops the rest.
  for (const std::string& addition : additions)
    if (int file_rc = schema_file(addition.c_str(), true); file_rc != 0) return file_rc;
  return 0;
}

// Splits a value into arguments as a flat line would be.
struct SplitValue {
  // A private copy, because the split needs writable text and the caller's value is const. Keep
  // the object alive for as long as argv is in use.
  std::string text;
  // The two extra slots hold the optional name and the closing null. With a name and the full
  // CONFIG_MAX_ARGUMENTS arguments, argc is CONFIG_MAX_ARGUMENTS + 1, which is exactly the last
  // index.
  std::array<char*, CONFIG_MAX_ARGUMENTS + 2> argv;  // filled by the split, not before
  int argc = 0;
  explicit SplitValue(const char* value, const char* name = nullptr) : text(value) {
    char** into = argv.data();
    if (name != nullptr) {
      // The name takes slot 0 and the split fills the slots from 1 on. A value that splits in two
      // thus gives argc 3, with the null in argv[3].
      argv[0] = const_cast<char*>(name);
      into = argv.data() + 1;
    }
    split_config_line(text.data(), &argc, into);
    // The limit is applied before the name is counted; the other order would drop the last
    // argument whenever a name is present.
    if (argc > CONFIG_MAX_ARGUMENTS) argc = CONFIG_MAX_ARGUMENTS;
    if (name != nullptr) ++argc;
    argv[static_cast<size_t>(argc)] = nullptr;
  }
};

// Gathers all values, converted to UTF-8, before handing them to the back end in one call, so the
// back end is not touched while the list is still being built.
int suffix_values(Backend* be, const Values& values) {
  SuffixList list;
  for (int i = 0; values.values[i] != nullptr; ++i) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "trying to retrieve value %s \n", values.values[i]);
    list.add(to_utf8(values.values[i]));
  }
  return list.flush_into(be);
}

// Treats each value as a complete plug-in directive of its own. The first directive that fails
// stops the rest, and its result is returned.
int plugin_values(Backend* be, const Values& values) {
  for (int i = 0; values.values[i] != nullptr; ++i) {
    SplitValue split(values.values[i]);
    for (int j = 0; j < split.argc; ++j) LDTR_DEBUG(LDTR_LEVEL_CONFIG, "plugin : %s \n", split.argv[j]);
    if (int rc = plugin_directive(be, split.argc, split.argv.data()); rc != 0) return rc;
  }
  return 0;
}

// Does nothing for the tools. The transactions argument lets the caller leave that plug-in off a
// back end even when transactions are enabled for the server.
void register_server_plugins(Backend* be, bool transactions) {
  const ServerState& s = server_state();
  if (!s.server_mode) return;
  if (s.notification_on) register_fixed_on_backend(be, FixedPlugin::notification);
  if (transactions && s.transactions_on) register_fixed_on_backend(be, FixedPlugin::transactions);
}

// Creates the "ldcf" back end that serves the schema. In server mode the extended operations are
// registered first, then the common settings and plug-ins are applied, and only then is the back
// end's own entry read. An absent entry is an error.
int LdifReader::schema_backend() {
  Backend* be = new_backend("ldcf", nullptr);
  if (be == nullptr) return 90;
  if (server_mode_) {
    ServerState& s = server_state();
    int rc = 0;
    // Each registration runs only while rc is still 0, so the first failure is the one returned.
    if (s.notification_on) rc = register_fixed_extop(FixedPlugin::notification);
    if (rc == 0 && s.transactions_on) rc = register_fixed_extop(FixedPlugin::transactions);
    if (rc == 0) rc = register_dn_extop();
    if (rc == 0 && kind_ == CALLER_SERVER)
      rc = register_quenplug_and_kerberos(be, s.krb_support, s.krb_identity_map);
    if (rc != 0) return rc;
  }
  set_common_backend_settings(be);
  register_server_plugins(be, true);
  bool missing = false;
  const int rc = read_entry(kSchemaBackendDn, [&](const char* a, const Values& v, bool* known) {
    if (strcasecmp(a, "zorvex-slapdSuffix") == 0) {
      // An unexpected suffix is traced but still used; only the first value is compared.
      if (strcasecmp(v.first(), "cn=schema") != 0)
        LDTR_DEBUG(LDTR_LEVEL_CONFIG, "WARNING: SCHEMA SUFFIX IS NOT CN=SCHEMA!It's : %s \n ", v.first());
      return suffix_values(be, v);
    }
    // The tools recognise the attribute without loading plug-ins, so it does not count as unknown.
    if (strcasecmp(a, "zorvex-slapdPlugin") == 0) return server_mode_ ? plugin_values(be, v) : 0;
    *known = false;
    return 0;
  }, &missing);
  if (missing) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "ERror! No LDCF db defined! \n");
    return kNoSuchObject;
  }
  if (rc != 0) return rc;
  // The schema is completed last, once its files have been parsed by schema_entry() and this back
  // end has its suffix.
  return ldcf_api_schema_complete();
}

// Handles a few attributes directly and passes any other one to the back end's own configure as if
// it were a configuration line. The known flag is therefore left alone: rejecting a name is up to
// configure_backend().
int LdifReader::backend_attribute(Backend* be, const char* a, const Values& v, bool*) {
  if (strcasecmp(a, "zorvex-slapdPlugin") == 0) return server_mode_ ? plugin_values(be, v) : 0;
  if (strcasecmp(a, "zorvex-slapdSuffix") == 0) return suffix_values(be, v);
  if (strcasecmp(a, "zorvex-slapdReadOnly") == 0) {
    be->be_readonly = is_true(v.first()) ? 1 : 0;
    return 0;
  }
  if (strcasecmp(a, "zorvex-slapdChangeLogMaxEntries") == 0) {
    // The limit matters only to a running server, so the tools accept it without creating a
    // parameter block.
    if (!server_mode_) return 0;
    if (be->be_pb == nullptr) be->be_pb = slapi_pblock_new();
    int entries = number(v);
    return be->be_pb != nullptr && slapi_pblock_set(be->be_pb, SLAPI_CL_MAXENTRIES, &entries) == 0 ? 0 : 1;
  }
  // Only the first value becomes the line, with the attribute's name as argument 0.
  SplitValue line(v.first(), a);
  return configure_backend(be, nullptr, 0, line.argc, line.argv.data(), SLAPI_CONF_MODE_LINE);
}

// Creates one "rdbm" back end and applies its entry. With common set it also receives the shared
// settings and server plug-ins, and of those back ends only the primary one gets the transactions
// plug-in.
int LdifReader::store_backend(_CFGMessage* entry, const char* dn, bool common) {
  Backend* be = new_backend("rdbm", nullptr);
  if (be == nullptr) return 90;
  const bool primary = strcasecmp(dn, kPrimaryDn) == 0;
  if (common) {
    set_common_backend_settings(be);
    register_server_plugins(be, primary);
  }
  // The change-log back end's block carries its maximum: none (0) unless the entry sets one.
  if (server_mode_ && !primary && strcasecmp(dn, kChangeLogDn) == 0) {
    // Set before the entry is walked, so that zorvex-slapdChangeLogMaxEntries can overwrite it.
    int unlimited = 0;
    if (be->be_pb == nullptr) be->be_pb = slapi_pblock_new();
    if (be->be_pb == nullptr || slapi_pblock_set(be->be_pb, SLAPI_CL_MAXENTRIES, &unlimited) != 0)
      return 90;
  }
  return walk_entry(entry, dn, [&](const char* a, const Values& v, bool* known) {
    const int rc = backend_attribute(be, a, v, known);
    // A result that the back end already recorded for itself is kept instead of being overwritten
    // by the returned one.
    if (rc != 0 && be->be_config_result == 0) be->be_config_result = rc;
    return rc;
  });
}

// Creates the store back ends in two passes: first the primary one by its exact DN, then the
// others below the container. The primary back end is therefore created first, wherever it stands
// in the file. Either search may find nothing without that being an error.
int LdifReader::store_backends() {
  _CFGMessage* chain = nullptr;
  int rc = cfg_search_s(handle_, kPrimaryDn, CFG_SCOPE_BASE, "objectclass=*", nullptr, 0, &chain);
  if (rc == 0 && chain != nullptr) rc = store_backend(cfg_first_entry(handle_, chain), kPrimaryDn, true);
  else if (rc == kNoSuchObject) rc = 0;
  // Released by hand because the same variable receives the second search's result.
  cfg_msgfree(chain);
  if (rc != 0) return rc;
  chain = nullptr;
  rc = cfg_search_s(handle_, kRdbmBackendsDn, CFG_SCOPE_SUBTREE, "objectclass=*", nullptr, 0, &chain);
  std::unique_ptr<_CFGMessage, decltype(&cfg_msgfree)> owned(chain, cfg_msgfree);
  if (rc == kNoSuchObject) return 0;
  if (rc != 0) return rc;
  for (_CFGMessage* e = cfg_first_entry(handle_, chain); e != nullptr && rc == 0; e = cfg_next_entry(handle_, e)) {
    std::unique_ptr<char, decltype(&cfg_memfree)> dn(cfg_get_dn(handle_, e), cfg_memfree);
    // A subtree search also returns the container itself, which is no back end, and the primary
    // entry, which the first pass has already turned into one.
    if (!dn || strcasecmp(dn.get(), kRdbmBackendsDn) == 0 || strcasecmp(dn.get(), kPrimaryDn) == 0) continue;
    // Among these entries only the change log gets the common settings and server plug-ins.
    rc = store_backend(e, dn.get(), strcasecmp(dn.get(), kChangeLogDn) == 0);
  }
  return rc;
}

bool differs(const char* field, const std::string& global) {
  // A null field means the back end has no opinion, so the process-wide value stays. An empty but
  // non-null field does count as different from a non-empty value and clears it.
  return field != nullptr && global != field;
}

// After a back end's finishing configure: DNs it changed become the process-wide ones.
void take_backend_dns(Backend* be) {
  ServerState& s = server_state();
  if (differs(be->be_root_dn, s.admin_dn)) s.admin_dn = be->be_root_dn;
  if (differs(be->be_peer_dn, s.peer_dn)) s.peer_dn = be->be_peer_dn;
  if (differs(be->be_master_dn, s.master_dn)) s.master_dn = be->be_master_dn;
}

// The process-wide DNs into one back end's fields.
void copy_dns_to(Backend* be) {
  const ServerState& s = server_state();
  // Replaces a malloc'ed field. An empty text becomes null rather than "", which matters to
  // final_check(), where a non-null master and peer DN together mean a conflict.
  const auto put = [](char** field, const std::string& text) {
    std::free(*field);
    *field = text.empty() ? nullptr : strdup(text.c_str());
  };
  put(&be->be_root_dn, s.admin_dn);
  put(&be->be_peer_dn, s.peer_dn);
  put(&be->be_master_dn, s.master_dn);
}

// Covers every back end in the chain, including the schema one that finish() does not configure.
void copy_dns_to_backends() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) copy_dns_to(be);
}

// Every store back end's finishing configure sees the DNs that the ones before it left
// process-wide, and at the end every back end holds them. They are copied into a back end
// when its turn comes and into all at the end, not into all after each: that is the same
// for every configure, without a copy per pair of back ends.
int LdifReader::finish(bool recovery) {
  int rc = 0;
  bool taken = false;  // some back end's DNs became the process-wide ones
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0) continue;
    // After a failure the remaining store back ends are marked instead of configured. If the
    // second of three returns 5, the third gets be_config_result 5 unless it already holds a
    // result, and finish() returns 5.
    if (rc != 0) {
      if (be->be_config_result == 0) be->be_config_result = rc;
      continue;
    }
    if (be->be_config == nullptr) {
      rc = 1;
      continue;
    }
    if (recovery) be->be_dont_start = 1;
    // Until a back end has been configured there is nothing new to hand on, so the first one sees
    // the DNs from its own entry.
    if (taken) copy_dns_to(be);
    rc = configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_FINISH);
    if (rc != 0) continue;
    take_backend_dns(be);
    taken = true;
    const ServerState& s = server_state();
    // Compared after each configure, because any back end may have just changed either DN. An
    // empty master DN means no replica and is not compared.
    if (!s.master_dn.empty() && s.admin_dn == s.master_dn) {
      LDTR_DEBUG(LDTR_LEVEL_ERROR,
                 "Replica's master DN cannot be equal to its Admin DN. Server will not start.\n");
      PrintMessage(0, MSG_KIND_ERROR, 159);
      rc = 80;
    }
  }
  // Also done when a later back end failed, so the chain agrees with the process-wide DNs in
  // either case.
  if (taken) copy_dns_to_backends();
  if (rc != 0) return rc;
  // Goes over the suffixes of all back ends, not just the store ones, and passes the address of
  // each slot so that the pointer itself can be replaced.
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    for (char** suffix = be->be_suffix; suffix != nullptr && *suffix != nullptr; ++suffix)
      if (int replace_rc = replace_DN(suffix, 1); replace_rc != 0) return replace_rc;
  return 0;
}

// Decides from the whole chain whether the configuration can be used. Success publishes the
// settings; otherwise all back ends are closed and 19 is returned, whatever the single results
// were.
int final_check() {
  bool any_failed = false;
  bool replica_and_peer = false;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    any_failed = any_failed || be->be_config_result != 0;
    // The conflict has to be within one back end: a master DN in one and a peer DN in another do
    // not trigger it here.
    replica_and_peer = replica_and_peer || (be->be_master_dn != nullptr && be->be_peer_dn != nullptr);
  }
  // Tested only when nothing else failed, so message 107 does not appear on top of another error.
  if (!any_failed && replica_and_peer) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "slapd can not be both a replica and a peer server\n");
    PrintMessage(0, MSG_KIND_WARNING, 107);
    any_failed = true;
  }
  if (!any_failed) {
    publish_settings();
    return 0;
  }
  close_backends();
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "At least one backend failed to configure \n");
  return 19;
}

// Runs the stages in order until one fails. The optional entries come before the back ends because
// schema_backend() and store_backend() look at the notification and transaction switches, and the
// schema files are parsed before the schema back end is completed.
int LdifReader::read() {
  int rc = configuration_entry();
  if (rc == 0 && kind_ == CALLER_SERVER) rc = optional_entries();
  if (rc == 0) rc = schema_entry();
  if (rc == 0) rc = schema_backend();
  if (rc == 0) rc = store_backends();
  return rc;
}

// Reports why the configuration could not be opened and returns 1 in place of the library's code,
// which appears only in the text on stderr.
int bind_failure(_CFG* handle, int rc) {
  std::fprintf(stderr, "Binding to config failed! rc = %d \n", rc);
  std::fprintf(stderr, "Turn on diagswitch for detail errors\n");
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "unable to bind! \n");
  // Both options are switched on before the exception text is fetched, so that it can include the
  // detail and the location.
  cfg_set_option(handle, CFG_OPT_ERROR_DETAIL, CFG_OPT_ON);
  cfg_set_option(handle, CFG_OPT_ERROR_LOCATION, CFG_OPT_ON);
  char* name = nullptr;
  cfg_get_option(handle, CFG_OPT_CONFIG_FILE, &name);
  const char* exception = cfg_dump_exception(handle);
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "%s", exception != nullptr ? exception : "");
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error using filename : %s\n", name != nullptr ? name : "");
  cfg_memfree(name);
  return 1;
}

}  // namespace

// Entry point of the reading; 0 means that the settings were published. The third argument is
// ignored. A nonzero recovery marks the store back ends not to start as finish() reaches them.
int read_config32(const char* file, int server_mode, int, int recovery, int caller_kind) {
  ServerState& s = server_state();
  // Stored before any entry is read, because register_server_plugins() takes the mode from the
  // shared state rather than from the reader.
  s.server_mode = server_mode != 0;
  s.caller_kind = caller_kind;
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Initing config32 handle \n");
  _CFG* handle = cfg_init(nullptr, 0);
  if (handle == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "unable to init ! \n");
    return 90;
  }
  // Failure to open the converter is only traced, and reading continues.
  if (open_config_converter() != 0) LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error initing iconv handle! \n");
  int rc = 0;
  if (file != nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Setting cfg file name to %s\n", file);
    rc = cfg_set_option(handle, CFG_OPT_CONFIG_FILE, file);
  }
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Binding to confkit \n");
  if (rc == 0) rc = cfg_bind_s(handle, nullptr, nullptr, 128);
  // Also taken when setting the file name failed, in which case no bind was attempted.
  if (rc != 0) {
    rc = bind_failure(handle, rc);
  } else {
    LdifReader reader(handle, server_mode != 0, caller_kind);
    rc = reader.read();
    if (rc == 0) rc = reader.finish(recovery != 0);
    if (rc == 0) rc = final_check();
  }
  // Reached on success and on failure alike once the handle exists. A failing unbind is traced but
  // does not change the result.
  if (cfg_unbind(handle) != 0) LDTR_DEBUG(LDTR_LEVEL_ERROR, "Error closing config file \n");
  if (rc != 0)
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "An error occured during Cfg parsing. Server will not start rc = %d \n", rc);
  close_config_converter();
  return rc;
}
