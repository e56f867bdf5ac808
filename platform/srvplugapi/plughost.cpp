// plughost: loads one server plug-in the way the directory server does and drives it.
//
//   plughost [options] TYPE LIBRARY INIT [ARGUMENT...]
//
// TYPE is a plug-in type name (extendedop, audit, preoperation, postoperation, database) or
// number. After the plug-in's initialisation the actions run in the order given; each prints
// one line:
//   init rc=<n>
//   extop <oid> rc=<n> [sent] oid=<response oid> value=<response value in hex>
//   audit-config rc=<n>, audit-text rc=<n>, audit-bind rc=<n>
//   start rc=<n>
// Exit status: 0 when the plug-in was loaded, 1 when it was not, 2 for a usage error.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dirclient_debug.h"
#include "hex.h"
#include "srvplugapi_host.h"
#include "tracecore.h"

namespace {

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
    "  --audit-text KIND:TEXT  hand a text audit event to the plug-in\n"
    "  --audit-bind DN:RESULT  hand a simple bind by DN with its result to the plug-in\n"
    "  --start             call the plug-in's back-end start function\n"
    "  --connection TEXT:NUMBER  the client connection's identifying text and number\n"
    "  --fail-get ID       every slapi_pblock_get of ID fails\n"
    "  --fail-set ID       every slapi_pblock_set of ID fails\n"
    "  --debug MASK        the client library's debug word (ldap_debug)\n"
    "  --trace MASK        the trace event mask (trcEvents)\n"
    "  --help              this text\n";

struct Action {
  std::string kind;
  std::string argument;
};

int plugin_type(const char* name) {
  static const std::pair<const char*, int> types[] = {
      {"database", SLAPI_PLUGIN_TYPE_DATABASE},
      {"extendedop", SLAPI_PLUGIN_TYPE_EXTENDEDOP},
      {"preoperation", SLAPI_PLUGIN_TYPE_PREOPERATION},
      {"postoperation", SLAPI_PLUGIN_TYPE_POSTOPERATION},
      {"audit", SLAPI_PLUGIN_TYPE_AUDIT}};
  for (const auto& [text, number] : types)
    if (strcasecmp(text, name) == 0) return number;
  char* end = nullptr;
  const long number = std::strtol(name, &end, 0);
  return (end != name && *end == '\0') ? static_cast<int>(number) : -1;
}

std::string to_hex(const berval* value) {
  return value == nullptr ? std::string() : lda::lower_hex(value->bv_val, value->bv_len);
}

int usage_error(const char* text) {
  std::fprintf(stderr, "plughost: %s\n%s", text, kUsage);
  return 2;
}

bool parse_number(const char* text, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 0);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Action> actions;
  std::string connection_text = "plughost";
  int connection_number = 1;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage_error(("missing value after " + option).c_str());
    const char* value = argv[++i];
    long number = 0;
    if (option == "--extop" || option == "--audit-text" || option == "--audit-config" ||
        option == "--audit-bind") {
      actions.push_back({option.substr(2), value});
    } else if (option == "--start") {
      actions.push_back({"start", ""});
      --i;  // takes no value
    } else if (option == "--connection") {
      const char* colon = std::strrchr(value, ':');
      if (colon == nullptr || !parse_number(colon + 1, &number))
        return usage_error("--connection takes TEXT:NUMBER");
      connection_text.assign(value, static_cast<size_t>(colon - value));
      connection_number = static_cast<int>(number);
    } else if (option == "--fail-get" || option == "--fail-set") {
      if (!parse_number(value, &number)) return usage_error("a parameter-block id is a number");
      slapi_host_fail_pblock(static_cast<int>(number),
                             option == "--fail-get" ? SLAPI_HOST_FAIL_GET : SLAPI_HOST_FAIL_SET);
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
  if (argc - i < 3) return usage_error("TYPE, LIBRARY and INIT are needed");
  const int type = plugin_type(argv[i]);
  if (type < 0) return usage_error("unknown plug-in type");

  Slapi_PBlock* plugin = newPlugin(type, argv[i + 1], argv[i + 2], argc - i - 3, argv + i + 3);
  if (plugin == nullptr) {
    std::printf("init failed: %s could not be loaded from %s (see the debug print with --debug)\n",
                argv[i + 2], argv[i + 1]);
    return 1;
  }
  std::printf("init rc=0\n");

  Slapi_PluginList* extended_operations = nullptr;
  Slapi_PluginList* audit_plugins = nullptr;
  if (type == SLAPI_PLUGIN_TYPE_EXTENDEDOP)
    std::printf("register extop rc=%d\n", newExtendedOp(nullptr, &extended_operations, plugin));
  if (type == SLAPI_PLUGIN_TYPE_AUDIT)
    std::printf("register audit rc=%d\n", insertAuditPlugin(&audit_plugins, plugin));

  std::vector<char> id_text(connection_text.begin(), connection_text.end());
  id_text.push_back('\0');
  Slapi_Connection connection{};
  connection.c_id_text = id_text.data();
  connection.c_number = connection_number;

  for (const Action& action : actions) {
    if (action.kind == "extop") {
      const size_t equals = action.argument.find('=');
      const std::string oid = action.argument.substr(0, equals);
      std::string bytes;
      if (equals != std::string::npos &&
          !lda::decode_hex(action.argument.substr(equals + 1), bytes)) {
        std::printf("extop %s: the value is not hexadecimal\n", oid.c_str());
        continue;
      }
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
      slapi_host_extended_result_free(&result);
    } else if (action.kind == "audit-text") {
      const size_t colon = action.argument.find(':');
      AuditTextRecord record{};
      std::vector<char> text(
          action.argument.begin() + static_cast<long>(colon == std::string::npos ? 0 : colon + 1),
          action.argument.end());
      text.push_back('\0');
      record.time = static_cast<int32_t>(std::time(nullptr));
      record.kind =
          colon == std::string::npos ? 0 : std::atoi(action.argument.substr(0, colon).c_str());
      record.text = text.data();
      std::printf("audit-text rc=%d\n",
                  slapi_host_audit_event(audit_plugins, SLAPI_AUDIT_TEXT, &record));
    } else if (action.kind == "audit-config") {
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
      const size_t colon = action.argument.rfind(':');
      std::vector<char> dn(
          action.argument.begin(),
          action.argument.begin() +
              static_cast<long>(colon == std::string::npos ? action.argument.size() : colon));
      dn.push_back('\0');
      char address[] = "127.0.0.1";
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
    } else if (action.kind == "start") {
      std::printf("start rc=%d\n", slapi_host_start_backend(nullptr));
    }
  }
  slapi_plugin_list_free(extended_operations);
  slapi_plugin_list_free(audit_plugins);
  std::fflush(stdout);
  return 0;
}
