// plughost: loads one server plug-in the way the directory server does and drives it.
//
//   plughost [options] TYPE LIBRARY INIT [ARGUMENT...]
//
// TYPE is a plug-in type name (extendedop, audit, preoperation, postoperation, database) or
// number. After the plug-in's initialisation the actions run in the order given; each prints
// one line:
//   init rc=<n>
//   extop <oid> rc=<n> [sent] oid=<response oid> value=<response value in hex>
//   audit-config rc=<n>, audit-settings rc=<n>, audit-text rc=<n>, audit-bind rc=<n>,
//   audit-op rc=<n>, audit-load threads=<n> records=<n> records/s=<n>
//   start rc=<n>
// Exit status: 0 when the plug-in was loaded, 1 when it was not, 2 for a usage error.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "dirclient_debug.h"
#include "hex.h"
#include "plughost_audit.h"
#include "srvplugapi_host.h"
#include "tracecore.h"
#include "txnsys.h"

namespace {

// Parses options, loads one plug-in through newPlugin and then drives it with a list of queued
// actions. Options fall into two groups: pblock failures, the transaction limit, the masks and the
// connection identity are applied while argv is read, so they hold before the plug-in loads
// wherever they stand, while the rest become Action entries that run in order once loading and
// registration are done. The actions share one connection, one event time and the plug-in lists,
// so an earlier action can change what a later one sees. A malformed action prints a line and the
// run goes on, whereas a malformed option ends the program before anything is loaded.
const char kUsage[] =
    "usage: plughost [options] TYPE LIBRARY INIT [ARGUMENT...]\n"
    "Loads a server plug-in as the directory server would and drives it.\n"
    "  TYPE                extendedop, audit, preoperation, postoperation, database, or a number\n"
    "  LIBRARY             the plug-in library (a \"x.dll\" name means lib/x.so in the home)\n"
    "  INIT                the plug-in's initialisation function\n"
    "options (actions run in the order given, after the initialisation):\n"
    "  --extop OID[=HEX]   run an extended operation with the BER value given in hex\n"
    "  --audit-config PATH hand an audit configuration to the plug-in: log to PATH, every\n"
    "                      operation audited\n"
    "  --audit-settings FILE  hand the audit configuration that the entry cn=audit,cn=localhost\n"
    "                      of the LDIF file gives to the plug-in\n"
    "  --audit-text KIND:TEXT  hand a text audit event to the plug-in\n"
    "  --audit-op SPEC     hand an operation record to the plug-in: field=value items separated\n"
    "                      by \";\" (op, time, received, version, ssl, auth, conn, client, port,\n"
    "                      ext, binddn, txn, result, control=OID:CRIT, and the body's fields:\n"
    "                      name method mech base scope deref typesonly filter attrs dn\n"
    "                      mod=OP:TEXT newrdn deleteoldrdn newsuperior event type id);\n"
    "                      \\n, \\r, \\; and \\\\ stand for LF, CR, ; and \\\n"
    "  --audit-load THREADS:COUNT  THREADS threads each hand COUNT search records of about\n"
    "                      300 bytes to the plug-in; prints the records per second\n"
    "  --time SECONDS[.MS] the time of the audit events that follow (default: now)\n"
    "  --audit-bind DN:RESULT  hand a simple bind by DN with its result to the plug-in\n"
    "  --start             call the plug-in's back-end start function\n"
    "  --connection TEXT:NUMBER  the client connection's identifying text and number\n"
    "  --fail-alloc N      from here on the server's allocator fails after N more allocations\n"
    "                      (-1: never)\n"
    "  --max-transactions N  the most transactions open at once (maxNumOfTransactions)\n"
    "  --fail-get ID       every slapi_pblock_get of ID fails\n"
    "  --fail-set ID       every slapi_pblock_set of ID fails\n"
    "  --debug MASK        the client library's debug word (ldap_debug)\n"
    "  --trace MASK        the trace event mask (trcEvents)\n"
    "  --help              this text\n";

// Compared as text with the OID of each extended operation, to decide whether main must close the
// connection's transaction afterwards.
constexpr const char* kEndTransactionOid = "1.3.18.0.2.12.6";

// One queued step. The kind is the option name without its leading dashes, and the argument is
// kept as raw text, so its syntax is checked only when the step runs.
struct Action {
  std::string kind;
  std::string argument;
};

// Returns the type number, or -1 when the text is neither a known name nor a whole number. Names
// match without regard to case. A negative number also gets through here, and main rejects it
// together with -1.
int plugin_type(const char* name) {
  static const std::pair<const char*, int> types[] = {
      {"database", SLAPI_PLUGIN_TYPE_DATABASE},
      {"extendedop", SLAPI_PLUGIN_TYPE_EXTENDEDOP},
      {"preoperation", SLAPI_PLUGIN_TYPE_PREOPERATION},
      {"postoperation", SLAPI_PLUGIN_TYPE_POSTOPERATION},
      {"audit", SLAPI_PLUGIN_TYPE_AUDIT}};
  for (const auto& [text, number] : types)
    if (strcasecmp(text, name) == 0) return number;
  // Base 0 accepts decimal, 0x-prefixed hexadecimal and leading-zero octal. Testing end against
  // name rejects an empty string, and testing for the terminator rejects trailing text such as
  // "3x".
  char* end = nullptr;
  const long number = std::strtol(name, &end, 0);
  return (end != name && *end == '\0') ? static_cast<int>(number) : -1;
}

// A null value gives an empty string, so an operation without a response value prints "value="
// with nothing after it.
std::string to_hex(const berval* value) {
  return value == nullptr ? std::string() : lda::lower_hex(value->bv_val, value->bv_len);
}

// Returns the exit status so that main can report and leave in one statement. The text goes to
// stderr, unlike --help, which writes the same usage to stdout.
int usage_error(const char* text) {
  std::fprintf(stderr, "plughost: %s\n%s", text, kUsage);
  return 2;
}

// The whole text must be a number, in any base that strtol recognises from the prefix: "0x10"
// gives 16 and "010" gives 8. The target is written even when the result is false, so callers must
// test the result before using it.
bool parse_number(const char* text, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 0);
  return end != text && *end == '\0';
}


// The time of the audit events: fixed by --time, else the clock's.
struct EventTime {
  bool fixed = false;
  long seconds = 0;
  int ms = 0;
  // Yields one consistent pair of seconds and milliseconds. Both come from the same clock reading,
  // so they cannot straddle a second boundary.
  void now(long* s, int* m) const {
    if (fixed) {
      *s = seconds;
      *m = ms;
      return;
    }
    // The reading is taken in whole milliseconds and then split: a total of 5123 becomes 5 seconds
    // and 123 ms.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long total = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    *s = static_cast<long>(total / 1000);
    *m = static_cast<int>(total % 1000);
  }
};

// Changes the event time only when the whole text is valid, so a bad --time leaves the earlier
// setting in force.
bool parse_time(const std::string& text, EventTime* time) {
  // Without a dot the position is npos, and substr then takes the whole text as seconds.
  const size_t dot = text.find('.');
  long seconds = 0, ms = 0;
  if (!parse_number(text.substr(0, dot).c_str(), &seconds)) return false;
  if (dot != std::string::npos) {  // milliseconds are decimal: ".042" is 42
    const std::string digits = text.substr(dot + 1);
    char* end = nullptr;
    // The digits count milliseconds and are not a decimal fraction: "12.5" means 12 seconds and 5
    // ms, while "12.500" means 500 ms. Base 10 is given explicitly because base 0 would read the
    // leading zero of "042" as octal and yield 34.
    ms = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || ms < 0 || ms > 999) return false;
  }
  *time = EventTime{true, seconds, static_cast<int>(ms)};
  return true;
}

// Builds the configuration from the LDIF file and sends it as a configuration event. If the file
// cannot be turned into settings, the error text is printed and the plug-in is not called. The
// plug-in gets a pointer into the local settings object, which lives until this function returns.
void audit_settings(Slapi_PluginList* plugins, const std::string& file) {
  HostAuditSettings settings;
  std::string error;
  if (!host_audit_settings(file, &settings, &error)) {
    std::printf("audit-settings: %s\n", error.c_str());
    return;
  }
  std::printf("audit-settings rc=%d\n",
              slapi_host_audit_event(plugins, SLAPI_AUDIT_CONFIG, &settings.config));
}

// Turns the spec into a record and sends it as one operation event. The time is read first because
// the record builder takes it as input. A spec that is refused prints its error, and no event is
// sent.
void audit_operation(Slapi_PluginList* plugins, const std::string& spec, const EventTime& time) {
  HostAuditOperation operation;
  std::string error;
  long seconds = 0;
  int ms = 0;
  time.now(&seconds, &ms);
  if (!host_audit_operation(spec, seconds, ms, &operation, &error)) {
    std::printf("audit-op: %s\n", error.c_str());
    return;
  }
  std::printf("audit-op rc=%d\n",
              slapi_host_audit_event(plugins, SLAPI_AUDIT_OPERATION, &operation.record));
}

// THREADS threads each hand COUNT search records to the plug-in at once.
void audit_load(Slapi_PluginList* plugins, const std::string& argument, const EventTime& time) {
  // The missing-colon test must come first, since the later substr calls rely on a real position.
  // "4:1000" means 4 threads with 1000 records each, 4000 in all. A count of 0 is accepted, but at
  // least one thread is needed and 256 is the limit.
  const size_t colon = argument.find(':');
  long threads = 0, count = 0;
  if (colon == std::string::npos || !parse_number(argument.substr(0, colon).c_str(), &threads) ||
      !parse_number(argument.substr(colon + 1).c_str(), &count) || threads < 1 || threads > 256 ||
      count < 0) {
    std::printf("audit-load: THREADS:COUNT expected, not %s\n", argument.c_str());
    return;
  }
  long seconds = 0;
  int ms = 0;
  // Read once before the threads start, so every record of the run carries the same time.
  time.now(&seconds, &ms);
  const std::string spec =
      "op=search;conn=7;client=192.0.2.10;port=50123;binddn=cn=loader,o=example;result=0;"
      "base=ou=people,o=example;scope=3;deref=1;typesonly=0;"
      "filter=(&(objectclass=person)(uid=loader*));attrs=cn sn mail";
  // The steady clock is used because a change of the system time cannot distort the interval.
  // Thread creation and the building of each thread's record fall inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (long t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // Each thread builds its own record once and sends it repeatedly, so the loop measures event
      // handling and not spec parsing, and no record is shared between threads. The plug-in list
      // is shared, so the plug-in is entered concurrently.
      HostAuditOperation operation;
      std::string error;
      if (!host_audit_operation(spec, seconds, ms, &operation, &error)) return;
      for (long k = 0; k < count; ++k)
        slapi_host_audit_event(plugins, SLAPI_AUDIT_OPERATION, &operation.record);
    });
  // Every thread must be joined before the function goes on: the lambda captures the locals by
  // reference, and destroying a joinable std::thread terminates the program.
  for (auto& worker : workers) worker.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long records = threads * count;
  std::printf("audit-load threads=%ld records=%ld records/s=%.0f\n", threads, records,
              elapsed > 0 ? static_cast<double>(records) / elapsed : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit is a full disk: the audit log's write fails, the process lives on.
  lda::ignore_file_size_signal();
  std::vector<Action> actions;
  EventTime event_time;
  std::string connection_text = "plughost";
  int connection_number = 1;
  int i = 1;
  // Options end at the first argument that does not begin with two dashes. Later arguments are
  // left alone, so plug-in arguments after INIT may begin with dashes themselves.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // This also holds for --start, which takes no value, because TYPE, LIBRARY and INIT must
    // follow the options anyway.
    if (i + 1 >= argc) return usage_error(("missing value after " + option).c_str());
    const char* value = argv[++i];
    long number = 0;
    if (option == "--extop" || option == "--audit-text" || option == "--audit-config" ||
        option == "--audit-bind" || option == "--audit-settings" || option == "--audit-op" ||
        option == "--audit-load" || option == "--time" || option == "--fail-alloc") {
      // Dropping the two dashes gives the kind that the action loop compares with, so a new queued
      // option needs its name both here and in that loop. --time and --fail-alloc are queued as
      // well, because they affect only the actions after them.
      actions.push_back({option.substr(2), value});
    } else if (option == "--start") {
      actions.push_back({"start", ""});
      --i;  // takes no value
    } else if (option == "--connection") {
      // The last colon separates the number, so the text may hold colons itself: "a:b:7" gives the
      // text "a:b" and the number 7.
      const char* colon = std::strrchr(value, ':');
      if (colon == nullptr || !parse_number(colon + 1, &number))
        return usage_error("--connection takes TEXT:NUMBER");
      connection_text.assign(value, static_cast<size_t>(colon - value));
      connection_number = static_cast<int>(number);
    } else if (option == "--fail-get" || option == "--fail-set") {
      if (!parse_number(value, &number)) return usage_error("a parameter-block id is a number");
      slapi_host_fail_pblock(static_cast<int>(number),
                             option == "--fail-get" ? SLAPI_HOST_FAIL_GET : SLAPI_HOST_FAIL_SET);
    } else if (option == "--max-transactions") {
      if (!parse_number(value, &number)) return usage_error("a count is a number");
      tran_api_set_maxnum(static_cast<int>(number));
    } else if (option == "--debug" || option == "--trace") {
      if (!parse_number(value, &number)) return usage_error("a mask is a number");
      if (option == "--debug")
        write_ldap_debug(static_cast<unsigned int>(number));
      else
        trc_set_events(static_cast<uint32_t>(number));
    } else {
      return usage_error(("unknown option " + option).c_str());
    }
  }
  // After the loop, i is the index of TYPE, and the three required arguments must start there.
  if (argc - i < 3) return usage_error("TYPE, LIBRARY and INIT are needed");
  const int type = plugin_type(argv[i]);
  if (type < 0) return usage_error("unknown plug-in type");

  // Whatever follows INIT goes to the plug-in. For "plughost --start audit LIB INIT a b", argc is
  // 7 and i is 2, so the count is 2 and the arguments start at argv[5].
  Slapi_PBlock* plugin = newPlugin(type, argv[i + 1], argv[i + 2], argc - i - 3, argv + i + 3);
  if (plugin == nullptr) {
    std::printf("init failed: %s could not be loaded from %s (see the debug print with --debug)\n",
                argv[i + 2], argv[i + 1]);
    return 1;
  }
  std::printf("init rc=0\n");

  // At most one of these lists is filled, depending on the type. The other stays null, and actions
  // aimed at it still run with the null list.
  Slapi_PluginList* extended_operations = nullptr;
  Slapi_PluginList* audit_plugins = nullptr;
  if (type == SLAPI_PLUGIN_TYPE_EXTENDEDOP)
    std::printf("register extop rc=%d\n", newExtendedOp(nullptr, &extended_operations, plugin));
  if (type == SLAPI_PLUGIN_TYPE_AUDIT)
    std::printf("register audit rc=%d\n", insertAuditPlugin(&audit_plugins, plugin));

  // The connection points into this buffer, so it must outlive the action loop and must not be
  // resized once its address has been taken.
  std::vector<char> id_text(connection_text.begin(), connection_text.end());
  id_text.push_back('\0');
  // Zero-initialised, so it starts without a transaction. It is kept across all actions, which
  // lets one extended operation open a transaction that later ones use.
  Slapi_Connection connection{};
  connection.c_id_text = id_text.data();
  connection.c_number = connection_number;

  for (const Action& action : actions) {
    if (action.kind == "extop") {
      // "1.2.3=0a" gives the OID 1.2.3 and a single byte 0x0a. Without an equals sign the whole
      // argument is the OID and a null value is passed, which is distinct from a value of length
      // zero.
      const size_t equals = action.argument.find('=');
      const std::string oid = action.argument.substr(0, equals);
      std::string bytes;
      if (equals != std::string::npos &&
          !lda::decode_hex(action.argument.substr(equals + 1), bytes)) {
        std::printf("extop %s: the value is not hexadecimal\n", oid.c_str());
        continue;
      }
      // The berval borrows the storage of bytes, which must stay unchanged until the call returns.
      berval value{static_cast<ber_len_t>(bytes.size()), bytes.data()};
      Slapi_ExtendedResult result{};
      const int rc = slapi_host_extended_operation(extended_operations, oid.c_str(),
                                                   equals != std::string::npos ? &value : nullptr,
                                                   &connection, &result);
      if (rc != 0)
        std::printf("extop %s failed rc=%d\n", oid.c_str(), rc);
      else if (!result.handled)
        std::printf("extop %s not handled\n", oid.c_str());
      else
        std::printf("extop %s rc=%d%s oid=%s value=%s\n", oid.c_str(), result.result,
                    result.sent ? " sent" : "", result.oid != nullptr ? result.oid : "",
                    to_hex(result.value).c_str());
      // Worked out before the result is released, because it reads the result's fields. The
      // operation must have run, been handled, not been marked as sent and returned 0; a failed
      // end leaves the connection's transaction fields as they are.
      const bool ended = rc == 0 && result.handled && !result.sent && result.result == 0 &&
                         oid == kEndTransactionOid;
      slapi_host_extended_result_free(&result);
      // The server commits or rolls back after a successful end and forgets the transaction.
      if (ended) {
        // Takes the connection, so it comes while the transaction id is still set.
        tran_api_end_transaction(&connection);
        slapi_ch_free(connection.c_transaction_id);
        // Clearing the pointer keeps the check below from printing freed memory and the cleanup at
        // the end of main from freeing the id twice.
        connection.c_transaction_id = nullptr;
        connection.c_transaction_active = 0;
      }
      if (connection.c_transaction_id != nullptr)
        std::printf("connection transaction=%s active=%d error=%d\n", connection.c_transaction_id,
                    connection.c_transaction_active, connection.c_error);
    } else if (action.kind == "audit-text") {
      // The first colon splits, so the text may contain more of them: "3:a:b" gives kind 3 and
      // text "a:b". Without a colon the whole argument is the text and the kind is 0.
      const size_t colon = action.argument.find(':');
      AuditTextRecord record{};
      std::vector<char> text(
          action.argument.begin() + static_cast<long>(colon == std::string::npos ? 0 : colon + 1),
          action.argument.end());
      text.push_back('\0');
      long seconds = 0;
      int ms = 0;
      event_time.now(&seconds, &ms);
      record.time = static_cast<int32_t>(seconds);
      record.milliseconds = ms;
      record.kind =
          colon == std::string::npos ? 0 : std::atoi(action.argument.substr(0, colon).c_str());
      record.text = text.data();
      std::printf("audit-text rc=%d\n",
                  slapi_host_audit_event(audit_plugins, SLAPI_AUDIT_TEXT, &record));
    } else if (action.kind == "audit-config") {
      // A writable, terminated copy of the path that stays alive through the call. Fields not set
      // below remain zero.
      std::vector<char> path(action.argument.begin(), action.argument.end());
      path.push_back('\0');
      AuditConfig config{};
      config.logPath = path.data();
      config.auditOn = 1;
      config.bind = config.unbind = config.search = config.add = config.modify = config.del =
          config.modifyDN = config.extOpEvent = 1;
      std::printf("audit-config rc=%d\n",
                  slapi_host_audit_event(audit_plugins, SLAPI_AUDIT_CONFIG, &config));
    } else if (action.kind == "audit-bind") {
      // The last colon splits here, as a DN may contain colons: "cn=a:49" binds as cn=a with
      // result 49. Without a colon the whole argument is the DN and the result is 0.
      const size_t colon = action.argument.rfind(':');
      std::vector<char> dn(
          action.argument.begin(),
          action.argument.begin() +
              static_cast<long>(colon == std::string::npos ? action.argument.size() : colon));
      dn.push_back('\0');
      char address[] = "127.0.0.1";
      // The bind body and the record's bindDN share the dn buffer, and the record points to this
      // body, so all of them must live until the event call returns.
      AuditBind bind{dn.data(), 1, nullptr};
      AuditRecord record{};
      record.time = record.receivedTime = static_cast<int32_t>(std::time(nullptr));
      record.version = 2;
      record.connectionId = connection_number;
      record.clientAddress = address;
      record.clientPort = 389;
      record.operation = 1;
      record.bindDN = dn.data();
      record.result =
          colon == std::string::npos ? 0 : std::atoi(action.argument.c_str() + colon + 1);
      record.body = &bind;
      std::printf("audit-bind rc=%d\n",
                  slapi_host_audit_event(audit_plugins, SLAPI_AUDIT_OPERATION, &record));
    } else if (action.kind == "audit-settings") {
      audit_settings(audit_plugins, action.argument);
    } else if (action.kind == "audit-op") {
      audit_operation(audit_plugins, action.argument, event_time);
    } else if (action.kind == "audit-load") {
      audit_load(audit_plugins, action.argument, event_time);
    } else if (action.kind == "time") {
      if (!parse_time(action.argument, &event_time))
        std::printf("time: SECONDS[.MS] expected, not %s\n", action.argument.c_str());
    } else if (action.kind == "fail-alloc") {
      // The limit is armed only when this step is reached, so loading, registration and earlier
      // actions are not affected by it.
      long count = 0;
      if (parse_number(action.argument.c_str(), &count))
        slapi_host_fail_allocations_after(count);
      else
        std::printf("fail-alloc: a count is needed, not %s\n", action.argument.c_str());
    } else if (action.kind == "start") {
      std::printf("start rc=%d\n", slapi_host_start_backend(nullptr));
    }
  }
  // A transaction id is still held here if no successful end operation released it.
  slapi_ch_free(connection.c_transaction_id);
  slapi_plugin_list_free(extended_operations);
  slapi_plugin_list_free(audit_plugins);
  std::fflush(stdout);
  return 0;
}
