// The operations that ask the running server over LDAP, bound as the caller: the activity
// snapshot (from slapd's monitor database) and the replica entries under "cn=localhost".
#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "dirclient_codes.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"
#include "stashutil.h"

using namespace srvadmin_slapd;

// Calls that need the server bind a fresh connection with the caller's DN and password, do their
// search or change on it and close it on return. Reads go through search(), which flattens the
// answer into maps; the snapshot and replica calls then copy what they need into one heap object
// and hand the caller pointers into it. Those pointers last until the matching free call, and the
// object must not be copied or moved, since its records point at its own strings. Changes run the
// other way: ReplicaMods turns a caller's record into LDAP modifications. Errors travel as Failure
// exceptions, thrown inside guarded().
struct slapd_snapshot {
  std::string current_time, start_time;
  std::vector<std::string> texts;  // peers, bound DNs and states of the connections
  slapd_current_activity current{};
  slapd_total_activity total{};
  std::vector<slapd_connection> connections;
};

// A replica list as the caller holds it: records is the array handed out, backing owns the strings
// its pointers refer to. The two run in parallel, so records[i] belongs to backing[i], and neither
// may grow after link_records() has set the pointers.
struct slapd_replicas {
  struct Backing {
    std::string name, host, bind_dn, password;
  };
  std::vector<Backing> backing;
  std::vector<slapd_replica> records;
};

namespace {

// Unbinding also frees the handle, whether or not a bind ever succeeded, so an exception at any
// point after ldap_initialize() leaks nothing.
struct LdapUnbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Connection = std::unique_ptr<LDAP, LdapUnbind>;

// Frees the whole chain of a search result. The entries walked with ldap_next_entry() lie inside
// that chain, so the owner has to outlive the loop over them.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

// For the null-terminated array from ldap_get_values_len(). The array is a berval**, hence the
// owner is declared as unique_ptr<berval*, ValuesFree>.
struct ValuesFree {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};

// A connection to the running server, bound as dn. Throws Failure with the LDAP code
// (81 when the server does not answer).
Connection bind_to_server(const char* dn, const char* password) {
  lda::ignore_broken_pipes();  // a server that drops us is an error code, not our end
  Paths p = paths();
  // Two checks with the same outcome: the server must be up, and the address it listens on must be
  // known. Either one missing is reported as the server being down, before any socket is opened.
  if (server_state(p) != SLAPD_RUNNING)
    throw Failure(DIRCLIENT_SERVER_DOWN, "the server is not running");
  auto listener = running_listener(p);
  if (!listener) throw Failure(DIRCLIENT_SERVER_DOWN, "the server is not running");
  std::string host = listener->host.empty() ? "127.0.0.1" : listener->host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = listener->scheme + "://" + host + ":" + std::to_string(listener->port);
  LDAP* raw = nullptr;
  // This only prepares the handle; the connection is opened by the first operation, so a server
  // that does not answer shows up as the result of the bind below.
  int rc = ldap_initialize(&raw, url.c_str());
  if (rc != LDAP_SUCCESS) throw Failure(dirclient_result_code(rc), ldap_err2string(rc));
  Connection ld(raw);
  int version = LDAP_VERSION3;
  // Must be set before the bind, because libldap otherwise starts with protocol version 2.
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  if (listener->scheme == "ldaps") {
    // Our own server on this machine, whose certificate was just taken from its key
    // database; there is no CA to check it against. A server that demands client
    // certificates gets its own, which its key database's certificates sign.
    int never = LDAP_OPT_X_TLS_NEVER;
    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
    if (read_server_settings(p).client_auth) {
      ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CERTFILE, (p.tls + "/cert.pem").c_str());
      ldap_set_option(ld.get(), LDAP_OPT_X_TLS_KEYFILE, (p.tls + "/key.pem").c_str());
    }
    int zero = 0;
    // Has to come after the other TLS options: it builds a new client context (0 means not a
    // server) from what has been set so far. Without it the options above would not reach this
    // handle's connection.
    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &zero);
  }
  // Null stands for an empty string in both arguments. With DN and password both empty, a simple
  // bind is an anonymous one.
  berval credentials{password == nullptr ? 0 : std::strlen(password),
                     const_cast<char*>(password == nullptr ? "" : password)};
  rc = ldap_sasl_bind_s(ld.get(), dn == nullptr ? "" : dn, LDAP_SASL_SIMPLE, &credentials, nullptr,
                        nullptr, nullptr);
  if (rc != LDAP_SUCCESS) throw Failure(dirclient_result_code(rc), ldap_err2string(rc));
  return ld;
}

// Every entry below base as a map of DN to (attribute in lower case -> first value).
using Entries = std::map<std::string, std::map<std::string, std::string>>;

// Runs one synchronous search and copies the answer out, so nothing in the returned map depends on
// the connection or the message. DNs and attribute names are lowered (ASCII letters only), which
// is why the lookups elsewhere use spellings such as "cn=active,cn=threads,cn=monitor". Being a
// map, the result is ordered by DN. An attribute with several values keeps its first, and one
// without values is left out.
Entries search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
               const char* const* attributes) {
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(),
                             const_cast<char**>(attributes), 0, nullptr, nullptr, nullptr, 0, &raw);
  // Takes ownership before the result code is looked at, since a failed search can still return a
  // message that has to be freed.
  std::unique_ptr<LDAPMessage, MessageFree> result(raw);
  if (rc != LDAP_SUCCESS) throw Failure(dirclient_result_code(rc), ldap_err2string(rc));
  Entries out;
  for (LDAPMessage* e = ldap_first_entry(ld, raw); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    std::string key = dn == nullptr ? "" : dn;
    ldap_memfree(dn);
    for (char* k = key.data(); *k != '\0'; ++k)
      if (*k >= 'A' && *k <= 'Z') *k = static_cast<char>(*k - 'A' + 'a');
    auto& attrs = out[key];
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      // The values are fetched by the name in a, so this has to happen before a is freed a few
      // lines down.
      std::unique_ptr<berval*, ValuesFree> values(ldap_get_values_len(ld, e, a));
      std::string name = a;
      ldap_memfree(a);
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Built from pointer and length, because a berval is binary data and need not end in a zero
      // byte.
      if (values && values.get()[0] != nullptr)
        attrs[name] = std::string(values.get()[0]->bv_val, values.get()[0]->bv_len);
    }
    // The 0 keeps ber_free() from freeing the underlying buffer, which belongs to the message and
    // goes with it.
    if (ber != nullptr) ber_free(ber, 0);
  }
  return out;
}

// Looks up a counter in a search() result. A missing entry or attribute counts as 0, so a monitor
// that lacks one of them yields a zero field instead of an error. Both dn and attribute must be
// given in lower case.
int number(const Entries& entries, const std::string& dn, const char* attribute) {
  auto e = entries.find(dn);
  if (e == entries.end()) return 0;
  auto a = e->second.find(attribute);
  return a == e->second.end() ? 0 : std::atoi(a->second.c_str());
}

// The text counterpart of number(), with the same lower-case keys; anything missing comes back as
// an empty string.
std::string text(const Entries& entries, const std::string& dn, const char* attribute) {
  auto e = entries.find(dn);
  if (e == entries.end()) return "";
  auto a = e->second.find(attribute);
  return a == e->second.end() ? "" : a->second;
}

// A monitor timestamp ("20261217003000Z") in local time for people.
std::string local_time(const std::string& generalized) {
  // Only the first 14 characters, date and time, are parsed, which drops the "Z" or a fraction
  // after them. Text that is too short or does not parse is returned unchanged, so an empty
  // timestamp stays empty.
  struct tm t {};
  if (generalized.size() < 14 ||
      strptime(generalized.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &t) == nullptr)
    return generalized;
  // timegm() rather than mktime(), because the monitor's time is UTC; mktime() would read it as
  // local time and shift the result by the zone's offset.
  time_t when = timegm(&t);
  char buffer[64];
  if (slapd_strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", when) != 0) return generalized;
  return buffer;
}

// "IP=127.0.0.1:40312" of this side of the connection, to tell it from the clients.
std::string own_address(LDAP* ld) {
  // Each failure here returns an empty string, which the snapshot takes as "own connection
  // unknown": it then neither skips a connection nor lowers the connection count.
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return "";
  sockaddr_storage address{};
  // getsockname() reads this as the room available and writes back the size used, so it must be
  // set before the call.
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return "IP=" + std::string(host) + ":" + std::to_string(port);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  port = ntohs(v6->sin6_port);
  return "IP=[" + std::string(host) + "]:" + std::to_string(port);
}

// ---- replica entries --------------------------------------------------------------------

constexpr const char* kLocalSuffix = "cn=localhost";
// What add_record() reads, closed by the null pointer that libldap needs to find the end of the
// list.
const char* const kReplicaAttributes[] = {"cn",
                                          "replicaHost",
                                          "replicaPort",
                                          "replicaBindDn",
                                          "replicaCredentials",
                                          "replicaUseSSL",
                                          "replicaUpdateTimeInterval",
                                          "replicaBindMethod",
                                          nullptr};

// Makes a value literal inside a search filter: the characters with a meaning there become a
// backslash and two hex digits, so "a*b" turns into "a\2ab" and matches a star instead of
// anything. The four-byte buffer holds exactly that sequence and its final zero.
std::string escape_filter_value(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The DN of a replica named by its entry's DN or by its name alone.
std::string replica_dn(const std::string& name_or_dn, const char* parent) {
  // An absent or empty parent means the entry sits directly below "cn=localhost". A full DN given
  // as the name is returned as it is, and parent then plays no part.
  std::string base = parent == nullptr || *parent == '\0' ? kLocalSuffix : parent;
  if (name_or_dn.find('=') != std::string::npos &&
      slapd_dn_valid(name_or_dn.c_str(), 0, nullptr, nullptr) == 0)
    return name_or_dn;
  // The name as an RDN value, escaped as RFC 4514 asks.
  const std::string& rdn_value = name_or_dn;
  std::string out;
  for (size_t i = 0; i < rdn_value.size(); ++i) {
    char c = rdn_value[i];
    // A space or "#" needs escaping only as the first character, and a space also as the last;
    // inside the value they stay as they are. A name such as "a,b" becomes "cn=a\,b,cn=localhost".
    bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == rdn_value.size() && c == ' ');
    if (edge || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
        c == '=')
      out += '\\';
    out += c;
  }
  return "cn=" + out + "," + base;
}

// A replica's name is a name, never a DN: it becomes the value of the entry's "cn", and
// the characters that a DN gives a meaning of their own are refused in it.
bool valid_replica_name(const char* name) {
  // Refusing "=" also guarantees that replica_dn() never takes an accepted name for a DN, so it
  // always builds "cn=name" below the parent.
  if (name == nullptr || *name == '\0' || *name == ' ' || *name == '#') return false;
  std::string text = name;
  return text.back() != ' ' && text.find_first_of("=,+\"\\<>;") == std::string::npos;
}

// Appends one entry to both vectors. The record's four text pointers stay null here, because
// further growth of backing could move the strings; link_records() fills them in afterwards. For
// the same reason the returned pointer holds only until backing next reallocates.
slapd_replicas::Backing* add_record(slapd_replicas& list,
                                    const std::map<std::string, std::string>& attrs) {
  // search() stores attribute names in lower case, so the schema's spelling is lowered before the
  // lookup. A missing attribute reads as an empty string.
  auto value = [&](const char* name) {
    std::string key = name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto found = attrs.find(key);
    return found == attrs.end() ? std::string() : found->second;
  };
  slapd_replicas::Backing b{value("cn"), value("replicaHost"), value("replicaBindDn"), ""};
  std::string stored = value("replicaCredentials");
  char* clear = nullptr;
  // A stored value that does not decode is passed on exactly as it stands in the entry. The
  // decoded buffer belongs to the stash library and is returned to it once copied.
  if (!stored.empty() && _slapd_utils_decode_buffer(stored.c_str(), &clear) == STASH_OK &&
      clear != nullptr) {
    b.password = clear;
    _slapd_utils_free_buffer(clear);
  } else {
    b.password = stored;
  }
  list.backing.push_back(b);
  std::string port = value("replicaPort"), interval = value("replicaUpdateTimeInterval");
  // Defaults for what the entry leaves out: port 389, the standard LDAP port, a simple bind, no
  // SSL, and an interval of 0, since atoi() of an empty string is 0.
  list.records.push_back(slapd_replica{
      nullptr, nullptr, nullptr, nullptr, port.empty() ? 389 : std::atoi(port.c_str()),
      strcasecmp(value("replicaBindMethod").c_str(), "gssapi") == 0,
      strcasecmp(value("replicaUseSSL").c_str(), "true") == 0, std::atoi(interval.c_str())});
  return &list.backing.back();
}

// Points the records at their texts once the list has stopped growing.
void link_records(slapd_replicas& list) {
  for (size_t i = 0; i < list.records.size(); ++i) {
    list.records[i].name = list.backing[i].name.c_str();
    list.records[i].host = list.backing[i].host.c_str();
    list.records[i].bind_dn = list.backing[i].bind_dn.c_str();
    list.records[i].password = list.backing[i].password.c_str();
  }
}

// The modifications that store a replica record. The password is kept encoded.
struct ReplicaMods {
  // The LDAP structures below are nothing but pointers: pointers refers to mods, mods to names and
  // value_lists, and value_lists to values. The object must therefore stay in place and alive
  // until the LDAP call that uses it has returned.
  std::vector<std::string> names, values;
  std::vector<std::vector<char*>> value_lists;
  std::vector<LDAPMod> mods;
  std::vector<LDAPMod*> pointers;

  // Collects all the strings first and builds the structures in a second pass, because adding to
  // names or values could move strings already pointed at. A missing name or host throws, as does
  // a password that cannot be encoded. The object class is written only when an entry is created.
  ReplicaMods(const slapd_replica& r, int op, bool with_class) {
    if (r.name == nullptr || *r.name == '\0' || r.host == nullptr || *r.host == '\0')
      throw Failure(SLAPD_PARAM_ERROR, "a replica needs a name and a host");
    char* encoded = nullptr;
    std::string password = r.password == nullptr ? "" : r.password;
    if (!password.empty()) {
      int rc = _slapd_utils_encode_buffer(password.c_str(), &encoded);
      if (rc != STASH_OK) throw Failure(rc, "cannot encode the replica password");
      password = encoded;
      _slapd_utils_free_buffer(encoded);
    }
    if (with_class) add("objectClass", "replicaObject", op);
    add("cn", r.name, op);
    add("replicaHost", r.host, op);
    // Numbers and switches travel as text, in the forms add_record() reads back: "TRUE" for the
    // SSL switch, "gssapi" for Kerberos.
    add("replicaPort", std::to_string(r.port), op);
    add("replicaBindDn", r.bind_dn == nullptr ? "" : r.bind_dn, op);
    add("replicaCredentials", password, op);
    add("replicaUseSSL", r.ssl ? "TRUE" : "FALSE", op);
    add("replicaUpdateTimeInterval", std::to_string(r.update_interval), op);
    add("replicaBindMethod", r.kerberos ? "gssapi" : "simple", op);
    for (size_t i = 0; i < names.size(); ++i) {
      // An empty value becomes an empty list, which in a replace removes the attribute. A modify
      // thus writes the whole record: passing no password or bind DN deletes the stored one rather
      // than keeping it.
      value_lists[i] = values[i].empty() ? std::vector<char*>{nullptr}
                                         : std::vector<char*>{values[i].data(), nullptr};
      LDAPMod m{};
      m.mod_op = values[i].empty() && op == LDAP_MOD_REPLACE ? LDAP_MOD_REPLACE : op;
      m.mod_type = names[i].data();
      m.mod_values = value_lists[i].data();
      // An add may not carry an attribute without values, so it is dropped: a new replica with no
      // bind DN simply has no replicaBindDn.
      if (values[i].empty() && op == LDAP_MOD_ADD) continue;  // nothing to add
      mods.push_back(m);
    }
    // Only now that mods has stopped growing are the addresses of its elements final. The null at
    // the end marks the end of the list for libldap.
    for (auto& m : mods) pointers.push_back(&m);
    pointers.push_back(nullptr);
  }

  // Keeps names, values and value_lists the same length, so that one index serves all three.
  void add(const char* name, const std::string& value, int) {
    names.emplace_back(name);
    values.push_back(value);
    value_lists.emplace_back();
  }
};

}  // namespace

extern "C" {

// ---- activity snapshot ----------------------------------------------------------------

int slapd_snapshot_activity(slapd_snapshot** snapshot, const char* dn, const char* password) {
  return guarded("slapd_snapshot_activity", [&] {
    if (snapshot == nullptr) return SLAPD_PARAM_ERROR;
    // The generated configuration lets only the administrator read the monitor database, so dn has
    // to be the administrator's for the figures to be visible.
    Connection ld = bind_to_server(dn, password);
    // Monitor data sits largely in operational attributes, which a search returns only when asked
    // with "+"; "*" adds the ordinary ones.
    const char* attributes[] = {"+", "*", nullptr};
    Entries m = search(ld.get(), "cn=Monitor", LDAP_SCOPE_SUBTREE, "(objectClass=*)", attributes);
    std::string ours = own_address(ld.get());

    auto taken = std::make_unique<slapd_snapshot>();
    taken->current_time = local_time(text(m, "cn=current,cn=time,cn=monitor", "monitortimestamp"));
    taken->start_time = local_time(text(m, "cn=start,cn=time,cn=monitor", "monitortimestamp"));

    // One record per client connection; the snapshot's own connection is not a client.
    struct Client {
      int number, initiated, completed;
      std::string peer, bound, state;
    };
    std::vector<Client> clients;
    // Used for its length only. What selects a connection is the 14-character prefix with its
    // trailing space: "cn=connection 5,..." passes, while the container "cn=connections,..." and
    // the counters "cn=total,..." and "cn=current,..." do not.
    const std::string connections_suffix = ",cn=connections,cn=monitor";
    for (const auto& [entry_dn, attrs] : m) {
      if (entry_dn.size() <= connections_suffix.size() ||
          entry_dn.compare(0, 14, "cn=connection ") != 0)
        continue;
      auto get = [&](const char* a) {
        auto f = attrs.find(a);
        return f == attrs.end() ? std::string() : f->second;
      };
      std::string peer = get("monitorconnectionpeeraddress");
      // Peer address and port together identify this connection, so other clients on the same
      // machine are still listed.
      if (!ours.empty() && peer == ours) continue;
      std::string mask = get("monitorconnectionmask");
      // The mask's flags: "r" reading, "w" writing, as slapd reports them.
      std::string state = mask.find('w') != std::string::npos   ? "writing"
                          : mask.find('r') != std::string::npos ? "reading"
                                                                : "idle";
      clients.push_back({std::atoi(get("monitorconnectionnumber").c_str()),
                         std::atoi(get("monitorconnectionopsreceived").c_str()),
                         std::atoi(get("monitorconnectionopscompleted").c_str()), peer,
                         get("monitorconnectionauthzdn"), state});
    }
    // Storage for the texts first, so that the pointers stay put.
    taken->texts.reserve(clients.size() * 3);
    for (const auto& c : clients) {
      taken->texts.push_back(c.peer);
      taken->texts.push_back(c.bound);
      taken->texts.push_back(c.state);
    }
    // A second pass, after all texts are in place. Each client owns three in a row, peer, bound DN
    // and state: client 2 uses texts 6, 7 and 8. Changing the number of texts per client means
    // changing the reserve and these offsets too.
    for (size_t i = 0; i < clients.size(); ++i) {
      const auto& c = clients[i];
      taken->connections.push_back({c.number, taken->texts[3 * i].c_str(),
                                    taken->texts[3 * i + 1].c_str(), c.initiated, c.completed,
                                    taken->texts[3 * i + 2].c_str()});
    }
    // slapd's counter includes the connection that is asking. It is taken off only when that
    // connection could be identified, to agree with the list above, and never below zero.
    int current_connections = number(m, "cn=current,cn=connections,cn=monitor", "monitorcounter");
    taken->current = {
        taken->current_time.c_str(), number(m, "cn=active,cn=threads,cn=monitor", "monitoredinfo"),
        current_connections > 0 && !ours.empty() ? current_connections - 1 : current_connections,
        number(m, "cn=max file descriptors,cn=connections,cn=monitor", "monitorcounter"),
        number(m, "cn=write,cn=waiters,cn=monitor", "monitorcounter")};
    // The totals, unlike the current count, are passed on as slapd reports them, this call's own
    // connection and operations included.
    taken->total = {number(m, "cn=total,cn=connections,cn=monitor", "monitorcounter"),
                    number(m, "cn=operations,cn=monitor", "monitoropinitiated"),
                    number(m, "cn=operations,cn=monitor", "monitoropcompleted"),
                    number(m, "cn=entries,cn=statistics,cn=monitor", "monitorcounter"),
                    taken->start_time.c_str()};
    *snapshot = taken.release();
    return SLAPD_SUCCESS;
  });
}

// Lends a pointer into the snapshot; it holds until slapd_free_snapshot() and must not be freed on
// its own.
int slapd_current_act(slapd_snapshot* snapshot, const slapd_current_activity** current) {
  if (snapshot == nullptr || current == nullptr) return SLAPD_PARAM_ERROR;
  *current = &snapshot->current;
  return SLAPD_SUCCESS;
}

int slapd_total_act(slapd_snapshot* snapshot, const slapd_total_activity** total) {
  if (snapshot == nullptr || total == nullptr) return SLAPD_PARAM_ERROR;
  *total = &snapshot->total;
  return SLAPD_SUCCESS;
}

// The array belongs to the snapshot as well. Without client connections count is 0 and the array
// pointer may be null, so callers go by count.
int slapd_conn_act(slapd_snapshot* snapshot, int* count, const slapd_connection** connections) {
  if (snapshot == nullptr || count == nullptr || connections == nullptr) return SLAPD_PARAM_ERROR;
  *count = static_cast<int>(snapshot->connections.size());
  *connections = snapshot->connections.data();
  return SLAPD_SUCCESS;
}

// Ends the life of everything the three calls above have handed out. A null snapshot is answered
// with SLAPD_NO_SUCH_ENTRY, not treated as success.
int slapd_free_snapshot(slapd_snapshot* snapshot) {
  if (snapshot == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete snapshot;
  return SLAPD_SUCCESS;
}

// ---- replicas ---------------------------------------------------------------------------

int slapd_db_list_replicas(const char* backend, int* count, slapd_replicas** list,
                           const slapd_replica** records, const char* dn, const char* password) {
  return guarded("slapd_db_list_replicas", [&] {
    if (backend == nullptr || count == nullptr || list == nullptr || records == nullptr)
      return SLAPD_PARAM_ERROR;
    // Entries under "cn=localhost" are closed to everyone but the root DN by the generated
    // configuration, so the replica calls need the administrator's credentials.
    Connection ld = bind_to_server(dn, password);
    // The whole subtree is searched, because a replica can be created below a parent of the
    // caller's choosing. backend is checked for null but does not narrow the search.
    Entries found = search(ld.get(), kLocalSuffix, LDAP_SCOPE_SUBTREE,
                           "(objectClass=replicaObject)", kReplicaAttributes);
    auto out = std::make_unique<slapd_replicas>();
    out->backing.reserve(found.size());
    for (const auto& [entry_dn, attrs] : found) add_record(*out, attrs);
    // Must follow the last add_record(). The outputs are set only after this, so a failure on the
    // way leaves the caller's variables untouched.
    link_records(*out);
    *count = static_cast<int>(out->records.size());
    *records = out->records.data();
    *list = out.release();
    return SLAPD_SUCCESS;
  });
}

// Finds one replica by its name, not its DN, anywhere below "cn=localhost". If several entries
// carry the name, the first in DN order is returned. record points into list, which the caller
// releases with slapd_db_free_replicas().
int slapd_db_get_replica(const char* backend, slapd_replicas** list, const char* name,
                         const slapd_replica** record, const char* dn, const char* password) {
  return guarded("slapd_db_get_replica", [&] {
    if (backend == nullptr || list == nullptr || name == nullptr || record == nullptr)
      return SLAPD_PARAM_ERROR;
    Connection ld = bind_to_server(dn, password);
    Entries found = search(ld.get(), kLocalSuffix, LDAP_SCOPE_SUBTREE,
                           "(&(objectClass=replicaObject)(cn=" + escape_filter_value(name) + "))",
                           kReplicaAttributes);
    if (found.empty()) return SLAPD_NO_SUCH_ENTRY;
    auto out = std::make_unique<slapd_replicas>();
    out->backing.reserve(1);
    add_record(*out, found.begin()->second);
    link_records(*out);
    *record = out->records.data();
    *list = out.release();
    return SLAPD_SUCCESS;
  });
}

// Frees the records and all their texts together, for lists from both slapd_db_list_replicas() and
// slapd_db_get_replica().
int slapd_db_free_replicas(slapd_replicas* list) {
  if (list == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete list;
  return SLAPD_SUCCESS;
}

// Checks the name, the record and the finished DN before it binds, so bad input is reported even
// when the server is down.
int slapd_db_create_replica(const char* backend, const char* parent, const slapd_replica* record,
                            const char* dn, const char* password) {
  return guarded("slapd_db_create_replica", [&] {
    if (backend == nullptr || record == nullptr) return SLAPD_PARAM_ERROR;
    if (!valid_replica_name(record->name)) return SLAPD_DN_INVALID;
    ReplicaMods mods(*record, LDAP_MOD_ADD, true);
    std::string target = replica_dn(record->name, parent);
    // The name has been checked already, but parent comes from the caller as it is and could still
    // make the whole DN invalid.
    if (slapd_dn_valid(target.c_str(), 0, nullptr, nullptr) != 0) return SLAPD_DN_INVALID;
    Connection ld = bind_to_server(dn, password);
    int rc = ldap_add_ext_s(ld.get(), target.c_str(), mods.pointers.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS ? SLAPD_SUCCESS : dirclient_result_code(rc);
  });
}

// Replaces a replica's settings with those in record, whose name may differ from the present one.
// replica is the present name or DN. Rename and modify are two separate LDAP operations: if the
// second fails, the entry already has its new name.
int slapd_db_modify_replica(const char* backend, const char* replica, const slapd_replica* record,
                            const char* dn, const char* password) {
  return guarded("slapd_db_modify_replica", [&] {
    if (backend == nullptr || replica == nullptr || record == nullptr) return SLAPD_PARAM_ERROR;
    if (!valid_replica_name(record->name)) return SLAPD_DN_INVALID;
    ReplicaMods mods(*record, LDAP_MOD_REPLACE, false);
    Connection ld = bind_to_server(dn, password);
    std::string target = replica_dn(replica, nullptr);
    std::string renamed = replica_dn(record->name, nullptr);
    int rc = LDAP_SUCCESS;
    // Compared without regard to case, as "cn" values are, so a change of case alone needs no
    // rename. The rename has to come first because the modify replaces "cn" as well, and a server
    // refuses to remove the value that forms the entry's RDN.
    if (strcasecmp(target.c_str(), renamed.c_str()) != 0) {
      // A new name is a new RDN: rename first, then store the rest.
      std::string rdn = renamed.substr(0, renamed.size() - std::strlen(kLocalSuffix) - 1);
      // The RDN is the new DN without "," and the suffix: "cn=east,cn=localhost" has 20
      // characters, less 12 and 1 leaves the 7 of "cn=east". The null parent keeps the entry where
      // it is, and the 1 removes the old name from "cn".
      rc = ldap_rename_s(ld.get(), target.c_str(), rdn.c_str(), nullptr, 1, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) return dirclient_result_code(rc);
      target = renamed;
    }
    rc = ldap_modify_ext_s(ld.get(), target.c_str(), mods.pointers.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS ? SLAPD_SUCCESS : dirclient_result_code(rc);
  });
}

// Takes a name, looked up directly below parent or "cn=localhost", or a full DN, for which parent
// is ignored. Nothing is searched first, so an unknown replica comes back as the server's own
// error code.
int slapd_db_delete_replica(const char* backend, const char* parent, const char* replica,
                            const char* dn, const char* password) {
  return guarded("slapd_db_delete_replica", [&] {
    if (backend == nullptr || replica == nullptr) return SLAPD_PARAM_ERROR;
    Connection ld = bind_to_server(dn, password);
    int rc = ldap_delete_ext_s(ld.get(), replica_dn(replica, parent).c_str(), nullptr, nullptr);
    return rc == LDAP_SUCCESS ? SLAPD_SUCCESS : dirclient_result_code(rc);
  });
}

}  // extern "C"
