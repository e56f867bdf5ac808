// slapd's configuration, generated from the settings at every start: schema, listeners'
// TLS, limits, the monitor database, the "cn=localhost" database and one database per
// suffix. The administrator is every database's root DN; its password reaches the file
// only as a salted hash.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "srvadmin.h"
#include "srvadmin_slapd.h"

namespace srvadmin_slapd {

namespace {

// Each suffix database may grow to this size; the map is sparse on disk.
constexpr unsigned long long kDatabaseMaxSize = 4ULL << 30;

// A value as one token of slapd's configuration: double-quoted, with backslash and quote
// escaped. A line break would end the directive and start another, so it is refused.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '\0')
      throw Failure(SLAPD_PARAM_ERROR, "a setting holds a line break: " + value.substr(0, 40));
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string limit(int value) { return value <= 0 ? "unlimited" : std::to_string(value); }

std::string base64(const unsigned char* data, size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The administrator is every database's root; its password lives only with the database
// that holds its DN (slapd checks a bind there), everywhere else the DN alone gives it
// its rights.
void database_common(std::string& out, const ServerSettings& s, const std::string& suffix) {
  if (s.admin_dn.empty()) return;
  out += "rootdn " + quoted(s.admin_dn) + "\n";
  if (dn_within(s.admin_dn, suffix))
    out += "rootpw " + quoted(hashed_password(s.admin_password)) + "\n";
}

}  // namespace

std::string comparable_dn(const std::string& dn) {
  std::string buffer = dn;
  buffer.resize(dn.size() * 2 + 2, '\0');
  if (Normalize_lcp_DN(buffer.data(), buffer.size()) == nullptr) return lower(dn);
  return lower(std::string(buffer.c_str()));
}

bool dn_within(const std::string& dn, const std::string& suffix) {
  std::string d = comparable_dn(dn), s = comparable_dn(suffix);
  if (s.empty()) return false;
  if (d == s) return true;
  return d.size() > s.size() && d.compare(d.size() - s.size(), s.size(), s) == 0 &&
         d[d.size() - s.size() - 1] == ',';
}

std::vector<std::string> serving_order(const std::vector<std::string>& suffixes) {
  // slapd needs a database before the one whose suffix holds it; deeper suffixes first
  // does that and keeps the rest in their order.
  auto depth = [](const std::string& suffix) {
    const std::string dn = comparable_dn(suffix);
    std::size_t rdns = 1;
    for (std::size_t i = 0; i < dn.size(); ++i) {
      if (dn[i] == '\\')
        ++i;
      else if (dn[i] == ',')
        ++rdns;
    }
    return rdns;
  };
  std::vector<std::string> ordered = suffixes;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return ordered;
}

std::string database_directory_name(const std::string& suffix) {
  std::string key = comparable_dn(suffix);
  // A readable part, then a hash of the whole so that distinct suffixes never share.
  std::string readable;
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      readable += c;
    else if (!readable.empty() && readable.back() != '_')
      readable += '_';
    if (readable.size() >= 40) break;
  }
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char tail[20];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(hash));
  return (readable.empty() ? std::string("root") : readable) + "-" + tail;
}

std::string hashed_password(const std::string& password) {
  unsigned char salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) throw Failure(SLAPD_FAILED, "no random bytes");
  unsigned char buffer[SHA_DIGEST_LENGTH + sizeof salt];
  std::string salted = password;
  salted.append(reinterpret_cast<const char*>(salt), sizeof salt);
  unsigned int length = 0;
  if (EVP_Digest(salted.data(), salted.size(), buffer, &length, EVP_sha1(), nullptr) != 1)
    throw Failure(SLAPD_FAILED, "cannot hash the administrator password");
  OPENSSL_cleanse(salted.data(), salted.size());
  std::copy(salt, salt + sizeof salt, buffer + SHA_DIGEST_LENGTH);
  return "{SSHA}" + base64(buffer, sizeof buffer);
}

std::string listener_urls(const ServerSettings& s) {
  std::string host = s.listen_host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string urls;
  if (s.security != SLAPD_SECURITY_SSL_ONLY)
    urls += "ldap://" + host + ":" + std::to_string(s.port) + "/";
  if (s.security == SLAPD_SECURITY_SSL || s.security == SLAPD_SECURITY_SSL_ONLY) {
    if (!urls.empty()) urls += ' ';
    urls += "ldaps://" + host + ":" + std::to_string(s.secure_port) + "/";
  }
  return urls;
}

std::string generate_slapd_conf(const ServerSettings& s, const Paths& p, bool tls_ready) {
  std::string out;
  out += "# Made by the server administration layer from the configuration file at each\n";
  out += "# start; edits here are lost. Change the settings instead.\n";
  for (const char* schema : kStockSchemas)
    out += "include " + quoted(std::string(kSchemaDirectory) + "/" + schema + ".schema") + "\n";
  // What the home's schema defines beyond them.
  out += slapd_schema_directives(s.schema_files, s.schema_on_trial);
  out += "include " + quoted(p.schema) + "\n";
  out += "modulepath " + quoted(kModuleDirectory) + "\n";
  out += "moduleload back_mdb\n";
  // The store keeps passwords as {SSHA256} hashes, which slapd checks with this module.
  out += "moduleload pw-sha2\n";

  bool admin_outside = !s.admin_dn.empty() && !dn_within(s.admin_dn, "cn=localhost");
  for (const auto& suffix : s.suffixes)
    if (admin_outside && dn_within(s.admin_dn, suffix)) admin_outside = false;
  if (admin_outside) out += "moduleload back_null\n";

  out += "argsfile " + quoted(p.state + "/slapd.args") + "\n";
  out += "sizelimit " + limit(s.size_limit) + "\n";
  out += "timelimit " + limit(s.time_limit) + "\n";
  switch (s.pw_encryption) {
    case SLAPD_PW_CRYPT:
      out += "password-hash {CRYPT}\n";
      out += "password-crypt-salt-format \"$6$%.16s\"\n";
      break;
    case SLAPD_PW_SHA:
      out += "password-hash {SSHA}\n";
      break;
    case SLAPD_PW_NONE:
      out += "password-hash {CLEARTEXT}\n";
      break;
    default:  // imask: slapd has no reversible scheme; the strongest it has
      out += "password-hash {SSHA}\n";
      break;
  }
  if (tls_ready) {
    out += "TLSCertificateFile " + quoted(p.tls + "/cert.pem") + "\n";
    out += "TLSCertificateKeyFile " + quoted(p.tls + "/key.pem") + "\n";
    out += "TLSCipherSuite " + quoted(cipher_priority(s.cipher_mask)) + "\n";
    if (s.client_auth) {
      out += "TLSCACertificateFile " + quoted(p.tls + "/ca.pem") + "\n";
      out += "TLSVerifyClient demand\n";
    } else {
      out += "TLSVerifyClient never\n";
    }
  }

  out += "\ndatabase monitor\n";
  if (!s.admin_dn.empty()) {
    out += "access to * by dn.exact=" + quoted(s.admin_dn) + " read by * none\n";
    // The console's own reads of the server's state are not the directory's searches:
    // its size and time limits do not hold them.
    out += "limits dn.exact=" + quoted(s.admin_dn) + " size=unlimited time=unlimited\n";
  } else
    out += "access to * by * none\n";

  // The server's own entries: replicas and the like, for the administrator only.
  out += "\ndatabase mdb\n";
  out += "suffix \"cn=localhost\"\n";
  database_common(out, s, "cn=localhost");
  out += "directory " + quoted(p.databases + "/" + database_directory_name("cn=localhost")) + "\n";
  out += "maxsize 67108864\n";
  out += "access to * by * none\n";

  for (const auto& suffix : serving_order(s.suffixes)) {
    out += "\ndatabase mdb\n";
    out += "suffix " + quoted(suffix) + "\n";
    // A suffix below another is glued to it: a search from the outer one finds its
    // entries too.
    for (const auto& outer : s.suffixes)
      if (dn_within(suffix, outer) && comparable_dn(suffix) != comparable_dn(outer)) {
        out += "subordinate\n";
        break;
      }
    database_common(out, s, suffix);
    out += "directory " + quoted(p.databases + "/" + database_directory_name(suffix)) + "\n";
    out += "maxsize " + std::to_string(kDatabaseMaxSize) + "\n";
    if (s.read_only) out += "readonly on\n";
    if (s.bulk_load) out += "dbnosync\n";
    out += "index objectClass eq\n";
    out += "access to attrs=userPassword by self write by anonymous auth by * none\n";
    out += "access to * by * read\n";
  }

  // An administrator outside every suffix still needs a database to bind against.
  if (admin_outside) {
    out += "\ndatabase null\n";
    out += "suffix " + quoted(s.admin_dn) + "\n";
    database_common(out, s, s.admin_dn);
  }
  return out;
}

const char* local_schema_text() {
  // Object identifiers under a UUID arc of this system's own (2.25, ITU-T X.667).
  return R"(# The entries of "cn=localhost": replica definitions and the audit settings.
objectidentifier ZorvexLocal 2.25.218364726081384911187524613021945093512
objectidentifier ZorvexLocalAttr ZorvexLocal:1
objectidentifier ZorvexLocalClass ZorvexLocal:2

attributetype ( ZorvexLocalAttr:1 NAME 'replicaHost'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:2 NAME 'replicaPort'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:3 NAME 'replicaBindDn'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:4 NAME 'replicaCredentials'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:5 NAME 'replicaUseSSL'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:6 NAME 'replicaUpdateTimeInterval'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:7 NAME 'replicaBindMethod'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )

objectclass ( ZorvexLocalClass:1 NAME 'replicaObject' SUP top STRUCTURAL
  MUST ( cn $ replicaHost )
  MAY ( replicaPort $ replicaBindDn $ replicaCredentials $ replicaUseSSL $
        replicaUpdateTimeInterval $ replicaBindMethod $ seeAlso $ description ) )

# The audit settings: the log file's path and "True"/"False" switches.
attributetype ( ZorvexLocalAttr:8 NAME 'zorvex-auditlog'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:9 NAME 'zorvex-audit'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:10 NAME 'zorvex-auditfailedoponly'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:11 NAME 'zorvex-auditbind'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:12 NAME 'zorvex-auditunbind'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:13 NAME 'zorvex-auditsearch'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:14 NAME 'zorvex-auditadd'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:15 NAME 'zorvex-auditmodify'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:16 NAME 'zorvex-auditdelete'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:17 NAME 'zorvex-auditmodifydn'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( ZorvexLocalAttr:18 NAME 'zorvex-auditextopevent'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )

objectclass ( ZorvexLocalClass:2 NAME 'zorvex-auditSettings' SUP top STRUCTURAL
  MUST cn
  MAY ( zorvex-auditlog $ zorvex-audit $ zorvex-auditfailedoponly $ zorvex-auditbind $
        zorvex-auditunbind $ zorvex-auditsearch $ zorvex-auditadd $ zorvex-auditmodify $
        zorvex-auditdelete $ zorvex-auditmodifydn $ zorvex-auditextopevent ) )
)";
}

}  // namespace srvadmin_slapd
