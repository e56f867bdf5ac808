/*
 * Reads the flat configuration text line by line and turns each keyword into process-wide settings
 * in server_state(), into a new back end, or into settings of the back end opened last.
 * read_config drives one FlatReader: read_file splits lines and hands them to dispatch, end
 * flushes the last suffixes, and finish, when asked for, checks the back ends and publishes the
 * result. The first "database" line switches the reader from global to back-end keywords for good,
 * so the order of lines in the file matters. A nonzero result from a line stops the reading and
 * travels up through nested includes to the caller.
 */
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "config.h"
#include "config_line.h"
#include "config_values.h"
#include "directives.h"
#include "init.h"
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

struct FileCloser {
  // unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// One line, split.
struct Line {
  const char* file;
  int number;
  int argc;
  // The words belong to the caller and are good for one dispatch; read_file reuses its array and
  // text for the next line.
  char** argv;
  // The first letters are compared first: most lines are tested against many keywords.
  bool is(const char* keyword) const {
    // The casts matter: tolower on a negative char, as from a byte above 127, is undefined.
    return std::tolower(static_cast<unsigned char>(argv[0][0])) ==
               std::tolower(static_cast<unsigned char>(keyword[0])) &&
           strcasecmp(argv[0], keyword) == 0;
  }
  // Needs at least two words; read_file refuses a one-word line before any keyword is looked at.
  const char* value() const { return argv[1]; }
};

// What one read_config call keeps across its files.
class FlatReader {
 public:
  FlatReader(bool server_mode, int caller_kind) : server_mode_(server_mode), kind_(caller_kind) {}
  int read_file(const char* file);
  int finish(const char* file, bool recovery);
  // After the top-level file: the pending suffixes go into the last back end, the
  // converter is closed, an empty file is reported. 0 or 90.
  int end(const char* file);

 private:
  int dispatch(const Line& line);
  int global_keyword(const Line& line);
  int ssl_keyword(const Line& line, bool* known);
  int backend_keyword(const Line& line);
  int database_line(const Line& line);
  int plugin_line(const Line& line);
  int suffix_line(const Line& line);
  int master_dn_line(const Line& line);

  bool server_mode_;
  int kind_;
  // Null until the first "database" line, which is how dispatch tells the two halves of the
  // configuration apart. The reader does not free it; finish reaches the back ends through
  // g_backends.
  Backend* current_ = nullptr;
  // Suffixes read since the last "database" line, all meant for current_; they must be flushed
  // before current_ changes.
  SuffixList pending_;
  std::vector<std::pair<dev_t, ino_t>> open_files_;  // the chain of includes
  // Counts across includes and leaves out comments and empty lines, so a file holding nothing else
  // is reported as empty by end.
  int lines_read_ = 0;
  int last_line_ = 0;
};

// The result 1 makes read_file stop at this line.
int bad_value(const Line& line) {
  PrintMessage(0, MSG_KIND_ERROR, 10, line.file, line.number);
  return 1;
}

// Any other word is an error and leaves the flag as it was.
int on_off(const Line& line, bool* flag) {
  if (strcasecmp(line.value(), "ON") == 0) *flag = true;
  else if (strcasecmp(line.value(), "OFF") == 0) *flag = false;
  else return bad_value(line);
  return 0;
}

// The first word of a line (its keyword), for the trace.
std::string keyword_of(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // For "  port 389" the result is "port"; a text of blanks alone gives an empty string.
  const char* end = text;
  while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
  return std::string(text, static_cast<size_t>(end - text));
}

void trace_line(int number, const char* text) {
  // Tested first so that no keyword string is built for each line when tracing is off.
  if ((trcEvents & LDTR_MASK_DEBUG) == 0) return;
  const std::string keyword = keyword_of(text);
  // Password keywords are traced with their value replaced, since the rest of the line would hold
  // it in readable form.
  if (!keyword.empty() && attr_is_password(keyword.c_str()))
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "line %d (%s xxxx)\n", number, keyword.c_str());
  else
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "line %d (%s)\n", number, text);
}

int include_schema(const char* name) {
  const std::string file = completed_name(name);
  // Opened just to prove that the file can be read; both readers below take the name and open it
  // for themselves.
  if (std::FILE* f = std::fopen(file.c_str(), "r")) {
    std::fclose(f);
  } else {
    PrintMessage(0, MSG_KIND_ERROR, 12, file.c_str());
    PrintMessage(0, MSG_KIND_WARNING, 141);
    return 1;
  }
  alertSvcMgr(2, 0);
  // The store's tables follow every type the configuration's schema defines.
  attr_info_add_configured(file.c_str());
  return ldcf_api_schema_parse(file.c_str());
}

// Text without a leading number counts as 0, as atoi has it. The number is a local variable
// because the parameter block is given its address.
int set_global_int(int id, const char* value) {
  int number = std::atoi(value);
  Slapi_PBlock* global = getGlobalPBlock();
  return global != nullptr && slapi_pblock_set(global, id, &number) == 0 ? 0 : 1;
}

// Handles lines before the first "database" line. Later lines for the same setting replace the
// earlier value, but sysLogLevel adds its bits to those already set, and referral and
// zorvex-slapdIpAddress lines add up. Event notification is turned on by every value except
// "false" and "off".
int FlatReader::global_keyword(const Line& line) {
  ServerState& s = server_state();
  const char* v = line.value();
  if (line.is("sizeLimit")) s.size_limit = std::atoi(v);
  else if (line.is("timeLimit")) s.time_limit = std::atoi(v);
  else if (line.is("PWencryption")) s.pw_encoding = pw_encoding_code(v);
  else if (line.is("referral")) return add_default_referral(v);
  else if (line.is("objectclass")) return parse_oc(current_, line.file, line.number, line.argc, line.argv);
  else if (line.is("attribute")) return attr_syntax_config(line.file, line.number, line.argc - 1, line.argv + 1);
  else if (line.is("sysLogLevel")) write_ldap_syslog(read_ldap_syslog() | syslog_bits(v));
  else if (line.is("maxOpPerTransaction")) tran_api_set_maxop(std::atoi(v));
  else if (line.is("maxNumOfTransactions")) tran_api_set_maxnum(std::atoi(v));
  else if (line.is("maxTimeLimitOfTransactions")) tran_api_set_tlimit(std::atoi(v));
  else if (line.is("zorvex-slapdEnableEventNotification"))
    s.notification_on = strcasecmp(v, "false") != 0 && strcasecmp(v, "off") != 0;
  else if (line.is("zorvex-slapdMaxEventsPerConnection")) return set_global_int(SLAPI_EVENT_MAX_PER_CONN, v);
  else if (line.is("zorvex-slapdMaxEventsTotal")) return set_global_int(SLAPI_EVENT_MAX_TOTAL, v);
  else if (line.is("includeSchema")) return include_schema(v);
  else if (line.is("schemacheck")) {
    // Level 0 stands for an unknown word and is refused before the schema API sees it.
    const int level = schema_check_level(v);
    if (level == 0) {
      LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Options for schema check are V3, V3_LENIENT, and V2 \n");
      return 80;
    }
    ldcf_api_set_schema_check(level);
  } else if (line.is("errorLog")) write_g_errorFile(completed_name(v).c_str());
  else if (line.is("supportKrb5")) return on_off(line, &s.krb_support);
  else if (line.is("krbIdentityMap")) return on_off(line, &s.krb_identity_map);
  else if (line.is("krbRealm")) {
    s.krb_realm = upper_case(v);
  } else if (line.is("krbAdminDn")) {
    // The text is checked as written, before normalisation changes it.
    if (!kerberos_name(v)) return bad_value(line);
    s.krb_admin_dn = normalized_dn(v);
  } else if (line.is("krbKeytab")) {
    // The Kerberos library finds its keytab through this variable; the final 1 replaces a value
    // inherited from the environment.
    return setenv("KRB5_KTNAME", completed_name(v).c_str(), 1) == 0 ? 0 : 1;
  } else if (line.is("adminDN")) s.admin_dn = normalized_dn(to_utf8(v));
  else if (line.is("adminPW")) s.admin_pw = decoded_password(v);
  else if (line.is("port")) s.port = std::atoi(v);
  else if (line.is("setenv")) return put_environment(v);
  else if (line.is("zorvex-slapdIpAddress")) {
    // The list takes over the copy once charray_add succeeds. On failure it is still ours to free,
    // and freeing null is harmless when strdup was what failed.
    char* copy = strdup(v);
    if (copy == nullptr || charray_add(&g_ipAddressList, copy) != 0) {
      std::free(copy);
      return 90;
    }
    ++g_ipAddressListSize;
  } else {
    // ssl_keyword clears the flag when it has no match, so its result counts only while the flag
    // stays true; otherwise the keyword is unknown and reading stops.
    bool known = true;
    const int rc = ssl_keyword(line, &known);
    if (known) return rc;
    PrintMessage(0, MSG_KIND_ERROR, 9, line.file, line.number);
    return 1;
  }
  return 0;
}

int FlatReader::ssl_keyword(const Line& line, bool* known) {
  ServerState& s = server_state();
  const char* v = line.value();
  if (line.is("securePort")) {
    s.secure_port = std::atoi(v);
    PrintMessage(0, MSG_KIND_WARNING, 35, s.secure_port);
  } else if (line.is("security")) {
    if (strcasecmp(v, "sslonly") == 0) {
      s.ssl_mode = SSL_MODE_ONLY;
      LDTR_DEBUG(LDTR_LEVEL_SSL, "Match on sslonly, cargv[ 1 ] == %s\n", v);
      PrintMessage(0, MSG_KIND_WARNING, 37);
    } else if (strcasecmp(v, "ssl") == 0) {
      s.ssl_mode = SSL_MODE_BOTH;
      LDTR_DEBUG(LDTR_LEVEL_SSL, "Match on ssl{both}, cargv[ 1 ] == %s\n", v);
      PrintMessage(0, MSG_KIND_NOTICE, 36);
    } else {
      // An unrecognised word selects no SSL instead of failing.
      s.ssl_mode = SSL_MODE_NONE;
      LDTR_DEBUG(LDTR_LEVEL_SSL, "Defaulting to none, cargv[ 1 ] == %s\n", v);
    }
  } else if (line.is("sslAuth")) s.ssl_client_auth = strcasecmp(v, "serverclientauth") == 0 ? 1 : 0;
  else if (line.is("sslCertificate")) s.ssl_certificate = strcasecmp(v, "none") == 0 ? "" : v;
  else if (line.is("sslCipherSpecs")) {
    s.ssl_cipher_specs = cipher_value(v);
    PrintMessage(0, MSG_KIND_NOTICE, 38, s.ssl_cipher_specs);
  } else if (line.is("sslKeyRingFile")) s.ssl_key_ring_file = strcasecmp(v, "none") == 0 ? "" : completed_name(v);
  else if (line.is("sslKeyRingFilePW") || line.is("replKeyRingPW")) {
    std::string clear = decoded_password(v);
    // The comparison follows decoding and is case-sensitive, so "none" means no password while
    // "NONE" is kept as one.
    if (clear == "none") clear.clear();
    (line.is("replKeyRingPW") ? s.repl_key_ring_pw : s.ssl_key_ring_pw) = clear;
  } else if (line.is("replKeyRingFile")) s.repl_key_ring_file = v;
  else if (line.is("ldapcrlHost")) s.crl_host = v;
  else if (line.is("ldapcrlUser")) s.crl_user = v;
  else if (line.is("ldapcrlPassword")) s.crl_password = v;
  else if (line.is("ldapcrlPort")) s.crl_port = std::atoi(v);
  else *known = false;
  return 0;
}

// Opens a back end and makes it the target of the lines that follow. It copies process-wide
// settings at this moment, so global lines such as PWencryption have to come before it.
int FlatReader::database_line(const Line& line) {
  ServerState& s = server_state();
  // Taken before current_ is replaced; the plug-in and schema steps below depend on it.
  const bool first = current_ == nullptr;
  // Must run before current_ moves on, or the previous back end's suffixes would land in the new
  // one.
  if (current_ != nullptr && pending_.flush_into(current_) != 0) return 90;
  Backend* be = new_backend(line.value(), line.argc > 2 ? line.argv[2] : nullptr);
  if (be == nullptr) return 1;
  current_ = be;
  be->be_pw_encoding = s.pw_encoding;
  set_common_backend_settings(be);
  // The back end's own masterserverDN and masterserverPW lines set these.
  std::free(be->be_master_dn);
  std::free(be->be_master_pw);
  // Cleared because master_dn_line and the masterserverPW branch free the old value first; a stale
  // pointer would be freed twice.
  be->be_master_dn = nullptr;
  be->be_master_pw = nullptr;
  int rc = 0;
  if (server_mode_ && s.notification_on) {
    // Registered once per process, while the two steps after it attach the plug-in to the first
    // back end.
    if (!s.notification_registered) rc = register_fixed_extop(FixedPlugin::notification);
    if (rc == 0 && first) rc = newExtendedOp(be, &s.extended_ops, s.notification_plugin);
    if (rc == 0 && first) rc = insertPlugin(be, s.notification_plugin);
  }
  // Passes on an earlier error, and ends here for later back ends, so the schema is completed at
  // most once per reader and just when the first back end is "ldcf".
  if (rc != 0 || !first || strcasecmp(line.value(), "ldcf") != 0) return rc;
  ldcf_api_schema_complete();
  if (!server_mode_) return 0;
  return register_quenplug_and_kerberos(be, s.krb_support, s.krb_identity_map);
}

int FlatReader::plugin_line(const Line& line) {
  // Tool mode loads no libraries, so the line is accepted without a look at its words.
  if (!server_mode_) return 0;
  // Keyword, type, library and init function make four words. They are checked here because
  // plugin_directive gets the list without the keyword: four words become a count of 3.
  if (line.argc < 4 || plugin_type(line.argv[1]) < 0) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Plugin type is in error\n");
    PrintMessage(0, MSG_KIND_ERROR, 10, line.file, line.number);
    PrintMessage(0, MSG_KIND_WARNING, 141);
    return 1;
  }
  int rc = plugin_directive(current_, line.argc - 1, line.argv + 1);
  if (rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "insertPlugin failed\n");
    return 1;
  }
  ServerState& s = server_state();
  if (plugin_type(line.argv[1]) == SLAPI_PLUGIN_TYPE_DATABASE && s.notification_on) {
    // renew_fixed replaces the process-wide plug-in, so the insertion after it must read
    // s.notification_plugin afresh.
    rc = renew_fixed(FixedPlugin::notification);
    if (rc == 0) rc = insertPlugin(current_, s.notification_plugin);
  }
  return rc;
}

int FlatReader::suffix_line(const Line& line) {
  std::string dn = normalized_dn(to_utf8(line.value()));
  if (dn_check(dn.c_str()) != 0) {
    // A bad suffix marks the back end but returns 0, so the remaining lines are still read and
    // checked; finish later turns the mark into result 19.
    current_->be_config_result = 1;
    PrintMessage(0, MSG_KIND_ERROR, 106, line.value(), line.file, line.number);
    return 0;
  }
  if (line.argc > 2)
    LDTR_DEBUG(LDTR_LEVEL_CONFIG,
               "%s: line %d: extra cruft after <dn> in \"suffix %s\" line (ignored)\n",
               line.file, line.number, line.value());
  pending_.add(std::move(dn));
  return 0;
}

int FlatReader::master_dn_line(const Line& line) {
  ServerState& s = server_state();
  s.replica = true;
  const std::string dn = normalized_dn(line.value());
  // The first master DN is accepted unless Kerberos support is on and it is not a Kerberos name.
  // Each later one must equal it after normalisation: "cn=a" for one back end and "cn=b" for the
  // next ends with 1.
  const bool bad = s.master_dn.empty() ? (s.krb_support && !kerberos_name(line.value()))
                                       : dn != s.master_dn;
  if (bad) {
    PrintMessage(0, MSG_KIND_ERROR, 10, line.file, line.number);
    PrintMessage(0, MSG_KIND_WARNING, 141);
    return 1;
  }
  s.master_dn = dn;
  std::free(current_->be_master_dn);
  current_->be_master_dn = strdup(dn.c_str());
  return 0;
}

// Handles everything after the first "database" line. Keywords not matched here go to the back
// end's own configuration function, not to global_keyword, so sizeLimit and timeLimit now set the
// back end's limits.
int FlatReader::backend_keyword(const Line& line) {
  ServerState& s = server_state();
  const char* v = line.value();
  if (line.is("sizeLimit")) current_->be_sizelimit = std::atoi(v);
  else if (line.is("timeLimit")) current_->be_timelimit = std::atoi(v);
  else if (line.is("changelogmaxentries")) {
    if (!server_mode_) return 0;
    // The parameter block is made on first use; a failed allocation is caught by the null test in
    // the return.
    if (current_->be_pb == nullptr) current_->be_pb = slapi_pblock_new();
    int entries = std::atoi(v);
    return current_->be_pb != nullptr &&
                   slapi_pblock_set(current_->be_pb, SLAPI_CL_MAXENTRIES, &entries) == 0
               ? 0
               : 1;
  } else if (line.is("suffix")) return suffix_line(line);
  else if (line.is("readonly")) current_->be_readonly = strcasecmp(v, "on") == 0 ? 1 : 0;
  else if (line.is("peerDn")) {
    s.peer_dn = normalized_dn(v);
    std::free(current_->be_peer_dn);
    current_->be_peer_dn = strdup(s.peer_dn.c_str());
  } else if (line.is("peerPw")) {
    std::free(current_->be_peer_pw);
    current_->be_peer_pw = strdup(decoded_password(v).c_str());
  } else if (line.is("plugin")) return plugin_line(line);
  else if (line.is("masterserver")) {
    s.replica = true;
    // One structure serves the whole process and back ends point at it, so a later masterserver
    // line changes the URL for all that share it.
    std::free(s.master_server.ms_url);
    s.master_server = {strdup(v), 0};
    current_->be_master_server = &s.master_server;
  } else if (line.is("masterserverDN")) return master_dn_line(line);
  else if (line.is("masterserverPW")) {
    s.master_pw = decoded_password(v);
    std::free(current_->be_master_pw);
    current_->be_master_pw = strdup(s.master_pw.c_str());
  } else if (line.is("database")) return database_line(line);
  else if (line.is("include")) return read_file(completed_name(v).c_str());
  else return configure_backend(current_, line.file, line.number, line.argc, line.argv, SLAPI_CONF_MODE_LINE);
  return 0;
}

// Lets dispatch report a back-end keyword used too early and carry on, where an unknown keyword
// would stop the reading. sizeLimit and timeLimit are absent because they also have a global
// meaning.
bool backend_only(const Line& line) {
  static const char* const keywords[] = {"changelogmaxentries", "suffix", "readonly", "peerDn",
                                         "peerPw", "plugin", "masterserver", "masterserverDN",
                                         "masterserverPW", "include"};
  for (const char* keyword : keywords)
    if (line.is(keyword)) return true;
  return false;
}

// An include before the first "database" line is reported and skipped, not followed.
int FlatReader::dispatch(const Line& line) {
  if (current_ != nullptr) return backend_keyword(line);
  if (line.is("database")) return database_line(line);
  if (backend_only(line)) {
    PrintMessage(0, MSG_KIND_ERROR, 13, line.file, line.number, line.argv[0]);
    return 0;
  }
  return global_keyword(line);
}

// exit does not unwind the stack, so the destructors of read_file's locals do not run.
[[noreturn]] void terminate_in_line(int number, const char* text) {
  std::fprintf(stderr, "line %d: %s\n", number, text);
  std::fprintf(stderr, "Slapd terminating in config parsing.\n\n");
  std::exit(255);
}

int FlatReader::read_file(const char* file) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(file, "r"));
  struct stat info {};
  if (!in || fstat(fileno(in.get()), &info) != 0) {
    write_ldap_syslog(read_ldap_syslog() | 0x09);
    PrintMessage(0, MSG_KIND_ERROR, 12, file);
    PrintMessage(0, MSG_KIND_WARNING, 141);
    std::perror(file);
    return 1;
  }
  // Device and inode identify the file whatever path or link named it. Only the open chain is
  // searched: a including b including a gives 54, while including b twice in a row is allowed.
  for (const auto& [device, inode] : open_files_)
    if (device == info.st_dev && inode == info.st_ino) {
      PrintMessage(0, MSG_KIND_ERROR, 89, file);
      return 54;
    }
  // Pushed after the check, so the early returns above need no pop; every way out of the loop
  // below reaches the matching pop_back.
  open_files_.emplace_back(info.st_dev, info.st_ino);
  PrintMessage(0, MSG_KIND_WARNING, 8, file);
  int number = 0;
  reset_config_line_reader(&number);
  int rc = 0;
  // Local to the call, because an include dispatched from this loop runs read_file again while
  // this line's words are in use. The extra slot holds the closing null.
  std::vector<char*> argv(CONFIG_MAX_ARGUMENTS + 1);
  std::string text;  // the line being read: the reader's buffer is reused by an include
  for (;;) {
    int error = 0;
    const char* next = read_config_line(in.get(), &number, &error);
    if (error != 0) {
      rc = error;
      break;
    }
    if (next == nullptr) break;
    if (next[0] == '#' || next[0] == '\0') continue;
    ++lines_read_;
    // Set by included files too, to the number within that file.
    last_line_ = number;
    text.assign(next);
    // Has to come before the split, which works on the same buffer.
    trace_line(number, text.c_str());
    int argc = 0;
    split_config_line(text.data(), &argc, argv.data());
    if (argc == 0) continue;
    if (argc > CONFIG_MAX_ARGUMENTS) {
      PrintMessage(0, MSG_KIND_ERROR, 10, file, number);
      // An overlong line is reported and dropped without ending the read, unlike a keyword without
      // a value, which sets 1 and stops.
      continue;
    }
    argv[static_cast<size_t>(argc)] = nullptr;
    if (argc == 1) {
      PrintMessage(0, MSG_KIND_ERROR, 11, file, number);
      rc = 1;
      break;
    }
    try {
      rc = dispatch(Line{file, number, argc, argv.data()});
    } catch (const std::exception& error) {
      // An exception from an included file is caught by that file's own loop, so the number
      // printed belongs to the included file.
      terminate_in_line(number, error.what());
    }
    if (rc != 0) break;
  }
  open_files_.pop_back();
  return rc;
}

int FlatReader::end(const char* file) {
  // With no back end there is nothing pending, since suffix lines before a "database" line are
  // skipped.
  int rc = current_ != nullptr ? pending_.flush_into(current_) : 0;
  close_config_converter();
  if (lines_read_ == 0) PrintMessage(0, MSG_KIND_WARNING, 71, file);
  return rc;
}

bool replica_and_peer() {
  // With a failed back end finish reports 19 anyway, so the conflict is not judged.
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_config_result != 0) return false;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_master_dn != nullptr && be->be_peer_dn != nullptr) return true;
  return false;
}

// Checks the result once all lines are read. A missing administrator DN gives 24 and skips the
// loop over "rdbm" back ends, but a marked back end still turns the result into 19. The settings
// are published only when nothing went wrong.
int FlatReader::finish(const char* file, bool recovery) {
  int rc = 0;
  if (server_state().admin_dn.empty()) {
    PrintMessage(0, MSG_KIND_ERROR, 24);
    rc = 24;
  }
  bool failed = false;
  for (Backend* be = g_backends; be != nullptr && rc == 0; be = be->be_next) {
    if (be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0) continue;
    if (be->be_config == nullptr) {
      rc = 1;
      break;
    }
    // Set before the call below so that the back end's finishing step can see it.
    if (recovery) be->be_dont_start = 1;
    // The finish mode carries no line, hence the null file and words.
    configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_FINISH);
  }
  failed = rc == 1;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    failed = failed || be->be_config_result != 0;
  if (replica_and_peer()) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "slapd can not be both a replica and a peer server\n");
    PrintMessage(0, MSG_KIND_WARNING, 107);
    failed = true;
  }
  if (failed) {
    // The failure path closes the back ends, so callers must not use them after 19.
    close_backends();
    PrintMessage(0, MSG_KIND_ERROR, 19, file, last_line_);
    return 19;
  }
  if (rc == 0) publish_settings();
  return rc;
}

}  // namespace

int read_config(const char* file, int server_mode, int finish, int recovery, int caller_kind) {
  ServerState& s = server_state();
  s.server_mode = server_mode != 0;
  s.caller_kind = caller_kind;
  FlatReader reader(server_mode != 0, caller_kind);
  // A name given by the caller is used as it stands; only the default goes through completed_name.
  const std::string name = file != nullptr ? file : completed_name("/etc/slapd.conf");
  int rc = reader.read_file(name.c_str());
  // end runs even after a failed read, so the converter is closed, but its result counts only if
  // reading succeeded.
  if (const int end_rc = reader.end(name.c_str()); rc == 0) rc = end_rc;
  if (rc == 0 && finish != 0) rc = reader.finish(name.c_str(), recovery != 0);
  // Done whatever the result, failures included.
  lower_socket_limit(kConnectionLimit);
  return rc;
}
