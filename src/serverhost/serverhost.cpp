// serverhost: plays the directory server for the front end, so that the configuration
// readers, back ends and directives can be run and inspected as the tools run them.
//
//   serverhost [-f FILE | --flat FILE] [--server] [--kind N] [--dump] [--extop OID[=HEX]]...
//              [--start] [--apply FILE [--bind-dn DN]] [--wait [SECONDS]] [--drop CHANGE]...
//              [--queued]
//
// init runs first, then the LDIF reader (-f FILE, or the installation's configuration) or
// the flat reader (--flat FILE), with finish on. --dump prints the settings (passwords as
// xxxx), the back ends (type, suffixes, flags, DNs, configure result, slots), the plug-ins
// and the extended operations. --extop runs an extended operation of the list as plughost
// does. --start starts the store back ends (the change-log back end's suffix served from
// its store) and runs every back end's start functions, as the server does when its back
// ends start (each suffix is registered for the change-log lookup first). --apply hands each change
// of an LDIF change file to the change hooks of the back end holding its DN (apply.h). With
// --server, the replica threads run and the stored changes are loaded first; --wait waits for the
// queues to drain, at most SECONDS when given (replicate.h). --drop takes a queued change (by
// its number, or every change of an entry DN) out of the stored queues before they are loaded;
// --queued lists what each replica is owed and sends nothing. Exit status: the reader's result
// (0 on success), 1 when --apply's file cannot be read or --drop names nothing queued, 2 for a
// usage error, 3 when --wait's limit passed with changes still queued, 4 when --apply's hooks
// refused a change, 5 when --wait ended with changes a replica refused still queued.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apply.h"
#include "backend.h"
#include "child_process.h"
#include "config.h"
#include "dirclient_debug.h"
#include "hex.h"
#include "init.h"
#include "msgcore.h"
#include "rdbm_backend.h"
#include "rdbm_changelog.h"
#include "replicate.h"
#include "server_state.h"
#include "srvplugapi_host.h"
#include "store_lock.h"
#include "tracecore.h"
#include "txnsys.h"
#include "utilcore_server.h"

namespace {

const char kUsage[] =
    "usage: serverhost [-f FILE | --flat FILE] [--server] [--kind N] [--dump] [--extop OID[=HEX]]\n"
    "Runs the server's initialisation and a configuration reader as the tools do.\n"
    "  -f FILE            read the LDIF configuration FILE (default: the installation's)\n"
    "  --flat FILE        read the flat configuration FILE instead\n"
    "  --server           read in server mode (plug-in directives load their libraries)\n"
    "  --kind N           the caller kind: 1 the server, 4 massload (default)\n"
    "  --dump             print the settings, back ends, plug-ins and extended operations\n"
    "  --extop OID[=HEX]  run an extended operation with the BER value given in hex\n"
    "  --start            with --server: start the store back ends, then run each back\n"
    "                     end's start functions in order\n"
    "  --apply FILE       hand each change of the LDIF change FILE to its back end's hooks\n"
    "                     (exit status 4 when any change is refused)\n"
    "  --bind-dn DN       the DN bound for the applied changes\n"
    "  --wait [SECONDS]   with --server: wait until every replication queue is empty (or\n"
    "                     holds only changes a replica refused: exit status 5), or at\n"
    "                     most SECONDS (exit status 3), and print each replica's sent and\n"
    "                     retried counts; every 10 seconds name the replicas still owed\n"
    "                     changes\n"
    "  --drop CHANGE      with --server: drop the queued change of that number (message 70\n"
    "                     names it \"change N\"), or every queued change of the entry of\n"
    "                     that DN, before anything is sent: no replica is sent it\n"
    "  --queued           with --server: list the changes queued for each replica (number,\n"
    "                     operation, entry) and send nothing\n"
    "  --trace MASK       the trace event mask (trcEvents)\n"
    "  --debug MASK       the debug print's word\n"
    "  --help             this text\n";

struct Options {
  std::string ldif_file;
  std::string flat_file;
  bool server = false;
  int kind = CALLER_MASSLOAD;
  bool dump = false;
  std::vector<std::string> extops;
  std::string apply_file;
  std::string bind_dn;
  bool wait = false;
  int wait_limit = 0;  // seconds, 0 for none
  bool start = false;
  std::vector<std::string> drops;
  bool queued = false;
};

int usage_error(const std::string& text) {
  std::fprintf(stderr, "serverhost: %s\n%s", text.c_str(), kUsage);
  return 2;
}

const char* text_or_dash(const char* text) { return text != nullptr && *text != '\0' ? text : "-"; }
const char* secret(const std::string& text) { return text.empty() ? "-" : "xxxx"; }
const char* secret(const char* text) { return text != nullptr && *text != '\0' ? "xxxx" : "-"; }
const char* text_or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

void dump_settings() {
  const ServerState& s = server_state();
  std::printf("setting adminDN %s\n", text_or_dash(s.admin_dn));
  std::printf("setting adminPW %s\n", secret(s.admin_pw));
  std::printf("setting port %d\n", s.port);
  std::printf("setting sizeLimit %d\n", s.size_limit);
  std::printf("setting timeLimit %d\n", s.time_limit);
  std::printf("setting PWencryption %d\n", s.pw_encoding);
  std::printf("setting errorLog %s\n", text_or_dash(read_g_errorFile()));
  std::printf("setting sysLogLevel 0x%x\n", read_ldap_syslog());
  std::printf("setting schemacheck %d\n", ldcf_api_get_schema_check());
  std::printf("setting schemaDefinitions %d\n", ldcf_api_definition_count());
  std::printf("setting notification %s\n", s.notification_on ? "on" : "off");
  std::printf("setting transactions %s\n", s.transactions_on ? "on" : "off");
  std::printf("setting maxOpPerTransaction %d\n", tran_api_get_maxop());
  std::printf("setting maxNumOfTransactions %d\n", tran_api_get_maxnum());
  std::printf("setting maxTimeLimitOfTransactions %d\n", tran_api_get_tlimit());
  std::printf("setting supportKrb5 %s\n", s.krb_support ? "on" : "off");
  std::printf("setting krbRealm %s\n", text_or_dash(s.krb_realm));
  std::printf("setting krbAdminDn %s\n", text_or_dash(s.krb_admin_dn));
  std::printf("setting securePort %d\n", s.secure_port);
  std::printf("setting security %d\n", s.ssl_mode);
  std::printf("setting sslKeyRingFilePW %s\n", secret(s.ssl_key_ring_pw));
  std::printf("setting ldapcrlPassword %s\n", secret(s.crl_password));
  std::printf("setting replica %s\n", s.replica ? "yes" : "no");
  std::printf("setting masterDN %s\n", text_or_dash(s.master_dn));
  std::printf("setting masterPW %s\n", secret(s.master_pw));
  std::printf("setting masterServer %s\n", text_or_dash(s.master_server.ms_url));
  for (const std::string& referral : s.default_referrals)
    std::printf("setting referral %s\n", referral.c_str());
  for (int i = 0; i < g_ipAddressListSize; ++i)
    std::printf("setting ipAddress %s\n", g_ipAddressList[i]);
  std::printf("setting published %s\n", slapi_global.backends != nullptr ? "yes" : "no");
}

void dump_slots(const Backend* be) {
  const std::pair<const char*, bool> slots[] = {
      {"bind", be->be_bind != nullptr}, {"unbind", be->be_unbind != nullptr},
      {"search", be->be_search != nullptr}, {"compare", be->be_compare != nullptr},
      {"modify", be->be_modify != nullptr}, {"modrdn", be->be_modrdn != nullptr},
      {"add", be->be_add != nullptr}, {"delete", be->be_delete != nullptr},
      {"config", be->be_config != nullptr}, {"notify_bind", be->be_notify_bind != nullptr},
      {"abandon", be->be_abandon != nullptr}, {"init", be->be_init != nullptr},
      {"close", be->be_close != nullptr}, {"thread_init", be->be_thread_init != nullptr},
      {"thread_term", be->be_thread_term != nullptr},
      {"register_service", be->be_register_service != nullptr},
      {"get_repl_entries", be->be_get_repl_entries != nullptr},
      {"replica_done", be->be_replica_done != nullptr},
      {"insert_repl_entries", be->be_insert_repl_entries != nullptr},
      {"init_repl_list", be->be_init_repl_list != nullptr},
      {"delete_progress", be->be_delete_progress != nullptr},
      {"schema_objclass", be->be_schema_modify_objclass != nullptr},
      {"schema_attrtype", be->be_schema_modify_attrtype != nullptr}};
  std::string line = "  slots";
  for (const auto& [name, set] : slots)
    if (set) line += std::string(" ") + name;
  std::printf("%s\n", line.c_str());
}

void dump_plugin(const char* prefix, Slapi_PBlock* plugin) {
  int kind = 0;
  int argc = 0;
  char** argv = nullptr;
  slapi_pblock_get(plugin, SLAPI_PLUGIN_KIND, &kind);
  slapi_pblock_get(plugin, SLAPI_PLUGIN_ARG_COUNT, &argc);
  slapi_pblock_get(plugin, SLAPI_PLUGIN_ARGV, &argv);
  std::string line = std::string(prefix) + " kind=" + std::to_string(kind);
  for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i)
    line += std::string(" ") + argv[i];
  std::printf("%s\n", line.c_str());
}

void dump_backends() {
  int number = 0;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    std::printf("backend %d type=%s primary=%d readonly=%d result=%d server=%d kind=%d\n",
                ++number, text_or_dash(be->be_type), be->be_primary, be->be_readonly,
                be->be_config_result, be->be_server_mode, be->be_caller_kind);
    for (char** s = be->be_suffix; s != nullptr && *s != nullptr; ++s)
      std::printf("  suffix %s\n", *s);
    std::printf("  rootdn %s rootpw %s\n", text_or_dash(be->be_root_dn), secret(be->be_root_pw));
    std::printf("  masterdn %s peerdn %s\n", text_or_dash(be->be_master_dn),
                text_or_dash(be->be_peer_dn));
    std::printf("  limits size=%d time=%d pwencoding=%d\n", be->be_sizelimit, be->be_timelimit,
                be->be_pw_encoding);
    dump_slots(be);
    for (int i = 0; Slapi_PBlock* plugin = slapi_host_backend_plugin(be, i); ++i)
      dump_plugin("  plugin", plugin);
  }
}

void dump_extops() {
  for (Slapi_PluginList* node = server_state().extended_ops; node != nullptr; node = node->next) {
    char** oids = nullptr;
    slapi_pblock_get(node->plugin, SLAPI_PLUGIN_EXT_OP_OIDLIST, &oids);
    std::string line = "extop";
    for (char** oid = oids; oid != nullptr && *oid != nullptr; ++oid) line += std::string(" ") + *oid;
    std::printf("%s\n", line.c_str());
  }
}

std::string to_hex(const berval* value) {
  return value == nullptr ? std::string() : lda::lower_hex(value->bv_val, value->bv_len);
}

void run_extop(const std::string& argument) {
  const size_t equals = argument.find('=');
  const std::string oid = argument.substr(0, equals);
  std::string bytes;
  if (equals != std::string::npos && !lda::decode_hex(argument.substr(equals + 1), bytes)) {
    std::printf("extop %s: the value is not hexadecimal\n", oid.c_str());
    return;
  }
  berval value{static_cast<ber_len_t>(bytes.size()), bytes.data()};
  char id_text[] = "serverhost";
  Slapi_Connection connection{};
  connection.c_id_text = id_text;
  connection.c_number = 1;
  Slapi_ExtendedResult result{};
  const int rc = slapi_host_extended_operation(server_state().extended_ops, oid.c_str(),
                                               equals != std::string::npos ? &value : nullptr,
                                               &connection, &result);
  if (rc != 0)
    std::printf("extop %s failed rc=%d\n", oid.c_str(), rc);
  else if (!result.handled)
    std::printf("extop %s not handled\n", oid.c_str());
  else
    std::printf("extop %s rc=%d oid=%s value=%s\n", oid.c_str(), result.result,
                result.oid != nullptr ? result.oid : "", to_hex(result.value).c_str());
  slapi_host_extended_result_free(&result);
}

bool parse_number(const char* text, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 0);
  return end != text && *end == '\0';
}

// Takes the back end's store database's lock, shared, for the rest of the run
// (lda::store::lock_store_database): several serverhost processes go together, but no
// load, widening or restore changes the store under them, and none starts on a store that
// one of those holds, that a pending restore will replace, or whose widening has not
// finished. False, after a line on standard error naming the holder, when refused.
bool lock_store(Backend* be) {
  static std::vector<lda::store::StoreLock> held;  // released when the process ends
  const RdbmPrivate* store = rdbm_private(be);
  if (store == nullptr || store->database.empty()) return true;
  std::string path;
  try {
    const std::string instance = lda::store::upper_case(
        store->instance.empty() ? lda::store::current_instance() : store->instance);
    path = lda::store::database_path(instance, store->database);
    if (auto lock = lda::store::lock_store_database(path, lda::store::StoreWriter::serve))
      held.push_back(std::move(*lock));
  } catch (const lda::store::StoreError& e) {
    // A name the store refuses: the back end's start says.
    if (path.empty()) return true;
    std::fprintf(stderr, "serverhost: %s; the back end is not started\n", e.what());
    return false;
  }
  return true;
}

// Takes the lock of every store back end's database, as lock_store does. False when one is
// refused.
bool lock_stores() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_type != nullptr && std::strcmp(be->be_type, "rdbm") == 0 && !lock_store(be))
      return false;
  return true;
}

// Starts every store back end; the entries below the suffixes of the one that keeps the
// change log (the store back end given a change-log maximum) live in its store. 0, or the
// first failure.
int start_stores() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0) continue;
    if (!lock_store(be)) return 80;
    if (const int rc = configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD); rc != 0)
      return rc;
    if (be->be_pb == nullptr || be->be_primary == 1) continue;
    for (char** s = be->be_suffix; s != nullptr && *s != nullptr; ++s) {
      Slapi_SuffixHandler handler{};
      if (const int rc = rdbm_changelog_handler(be, *s, &handler); rc != 0) return rc;
      if (const int rc = slapi_host_set_suffix_handler(*s, &handler); rc != 0) return rc;
    }
  }
  return 0;
}

// Registers every suffix of every back end for the change-log lookup, then runs each back
// end's start functions in the order the back ends were made. 0, or the first failure.
int start_backends() {
  if (const int rc = start_stores(); rc != 0) {
    std::printf("start stores rc=%d\n", rc);
    return rc;
  }
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    for (char** s = be->be_suffix; s != nullptr && *s != nullptr; ++s)
      slapi_host_set_changelog_backend(*s, be);
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    const int rc = slapi_host_start_backend(be);
    if (rc != 0) {
      std::printf("start %s rc=%d\n", be->be_type != nullptr ? be->be_type : "", rc);
      return rc;
    }
  }
  return 0;
}

// 0, or the usage error's exit status.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--server") o->server = true;
    else if (option == "--dump") o->dump = true;
    else if (option == "--wait") {
      o->wait = true;
      long limit = 0;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])) != 0) {
        if (!parse_number(argv[++i], &limit) || limit <= 0 || limit > 86400 * 365)
          return usage_error("--wait takes a number of seconds from 1 to 31536000");
        o->wait_limit = static_cast<int>(limit);
      }
    } else if (option == "--start")
      o->start = true;
    else if (option == "--queued")
      o->queued = true;
    else if (i + 1 >= argc) return usage_error("unknown option or missing value: " + option);
    else if (option == "-f") o->ldif_file = argv[++i];
    else if (option == "--flat") o->flat_file = argv[++i];
    else if (option == "--extop") o->extops.emplace_back(argv[++i]);
    else if (option == "--apply") o->apply_file = argv[++i];
    else if (option == "--bind-dn") o->bind_dn = argv[++i];
    else if (option == "--drop") o->drops.emplace_back(argv[++i]);
    else {
      long number = 0;
      if (!parse_number(argv[++i], &number)) return usage_error(option + " takes a number");
      if (option == "--kind") o->kind = static_cast<int>(number);
      else if (option == "--trace") trc_set_events(static_cast<uint32_t>(number));
      else if (option == "--debug") write_ldap_debug(static_cast<unsigned int>(number));
      else return usage_error("unknown option " + option);
    }
  }
  if (!o->ldif_file.empty() && !o->flat_file.empty()) return usage_error("-f and --flat exclude each other");
  if ((!o->drops.empty() || o->queued) && !o->server) return usage_error("--drop and --queued work with --server");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  Options options;
  if (int rc = parse(argc, argv, &options); rc != 0) return rc;
  // A replica that drops its connection mid-send is a send failure, not the end of us.
  lda::ignore_broken_pipes();
  // A file-size limit is a full disk: the write fails, the process lives on.
  lda::ignore_file_size_signal();
  init();
  const int server = options.server ? 1 : 0;
  const int rc = options.flat_file.empty()
                     ? read_config32(options.ldif_file.empty() ? nullptr : options.ldif_file.c_str(),
                                     server, 0, 0, options.kind)
                     : read_config(options.flat_file.c_str(), server, 1, 0, options.kind);
  std::printf("result %d\n", rc);
  if (options.dump) {
    dump_settings();
    dump_backends();
    dump_extops();
  }
  for (const std::string& extop : options.extops) run_extop(extop);
  int apply_rc = 0;
  if (options.start && options.server && rc == 0) apply_rc = start_backends();
  const bool replicate = options.server && rc == 0 &&
                         (options.wait || !options.apply_file.empty() || !options.drops.empty() || options.queued);
  // The replication queues live in the stores: their locks are held first (--start took them).
  if (replicate && apply_rc == 0 &&
      (apply_rc = options.start || lock_stores() ? start_replication(options.drops, !options.queued) : 80) != 0)
    std::printf("replication start rc=%d\n", apply_rc);
  if (replicate && options.queued && apply_rc == 0) list_queued();
  if (!options.apply_file.empty() && rc == 0 && apply_rc == 0 && !options.queued)
    apply_rc = apply_changes(options.apply_file, options.bind_dn);
  if (replicate && options.wait && !options.queued)
    if (const int waited = wait_replication(options.wait_limit); waited != 0 && apply_rc == 0) apply_rc = waited;
  // The replica threads end before the queues, locks and back ends they use go.
  if (replicate && (!options.wait || options.queued)) stop_replication();
  std::fflush(stdout);
  reset_server_state();
  return rc != 0 ? rc : apply_rc;
}
