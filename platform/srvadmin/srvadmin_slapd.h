// The implementation of srvadmin.h over a managed OpenLDAP slapd: what its source files
// share. Nothing here is part of the contract; programs see only srvadmin.h.
//
// Where things live (all below the installation home):
//   etc/slapd32.conf            the settings, through confkit (the one source of truth)
//   var/ldap/slapd/             the managed server's own state, mode 0700:
//     slapd-generated.conf      slapd's configuration, made from the settings at each start
//     slapd.pid                 the server's process id, written by the layer
//     slapd.stopping            present while a stop is under way
//     start.lock                held while a start or stop is decided and made, and
//                               through an LDIF import
//     zorvex-local.schema       the schema of the "cn=localhost" entries
//     db/<name>/                one database directory per suffix
//     tls/                      the PEM pair extracted from the key database, mode 0600
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "srvadmin_buffer.h"

namespace lda::store {
class StoreConnection;
}

namespace srvadmin_slapd {

// A failure that an exported operation turns into its result code.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// ---- the outside programs ---------------------------------------------------------
inline constexpr const char* kSlapdProgram = "/usr/sbin/slapd";
inline constexpr const char* kSlapcatProgram = "/usr/sbin/slapcat";
inline constexpr const char* kSlapaddProgram = "/usr/sbin/slapadd";
inline constexpr const char* kSlaptestProgram = "/usr/sbin/slaptest";
inline constexpr const char* kSchemaDirectory = "/etc/ldap/schema";
inline constexpr const char* kModuleDirectory = "/usr/lib/ldap";
// The stock schema files of kSchemaDirectory the generated configuration includes.
inline constexpr const char* kStockSchemas[] = {"core", "cosine", "inetorgperson", "nis"};

// ---- paths ------------------------------------------------------------------------
struct Paths {
  std::string home;
  std::string state;      // var/ldap/slapd
  std::string conf;       // slapd-generated.conf
  std::string pid;        // slapd.pid
  std::string stopping;   // slapd.stopping
  std::string lock;       // start.lock
  std::string schema;     // zorvex-local.schema
  std::string databases;  // db
  std::string tls;        // tls
};

Paths paths();
// Makes the state directories (mode 0700) when missing.
void ensure_state_directories(const Paths& p);

// ---- settings (the configuration file through confkit) ----------------------------
inline constexpr const char* kConfigEntry = "cn=Configuration";
inline constexpr const char* kSslEntry = "cn=SSL, cn=Configuration";
inline constexpr const char* kSchemaEntry = "cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
inline constexpr const char* kDirectoryEntry =
    "cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";

// One attribute of one entry of the configuration file.
struct Setting {
  const char* entry;
  const char* attribute;
};

// The first value, nullopt when the entry or the attribute is missing. Password values
// come back decoded. Throws Failure with confkit's code when the file cannot be read.
std::optional<std::string> read_setting(const Setting& setting);
std::vector<std::string> read_setting_values(const Setting& setting);
// Replaces every value (an empty list removes the attribute); makes the entry when it is
// missing, with objectClass top and object_class. Throws Failure with confkit's code,
// which names the refused value's fault (21 for a value out of range, and so on).
void write_setting_values(const Setting& setting, const std::vector<std::string>& values,
                          const char* object_class);
void write_setting(const Setting& setting, const std::string& value, const char* object_class);

// Everything the generated configuration needs, read in one pass.
struct ServerSettings {
  int port = 389;
  int secure_port = 636;
  int security = 1;  // SLAPD_SECURITY_*
  bool client_auth = false;
  int cipher_mask = 0;
  std::string key_database;  // resolved path, empty when none
  std::string certificate_label;
  std::string key_password;  // clear, from the configuration or the stash file
  int time_limit = 3600;
  int size_limit = 500;
  int pw_encryption = 3;  // SLAPD_PW_*
  std::string error_log;  // resolved path
  int log_level = 0;      // 0, 1, 2
  std::string admin_dn;
  std::string admin_password;  // clear; only ever written hashed
  std::vector<std::string> suffixes;
  bool read_only = false;
  std::string listen_host;  // empty: every interface
  // For a bulk load by the tools: the suffix databases commit without syncing each
  // entry (the loader syncs them once at the end).
  bool bulk_load = false;
  // The home's schema files (resolved): the include list, then the additions file.
  std::vector<std::string> schema_files;
  // A schema file being checked before it is saved: kept whole in the generated schema.
  std::string schema_on_trial;
};

// From the home's configuration file, or from config_file when one is named (a restore's
// staged configuration).
ServerSettings read_server_settings(const Paths& p, const std::string& config_file = {});

// The defaults and mappings of the settings that have them.
inline constexpr const char* kDefaultErrorLog = "/var/ldap/slapd.errors";
int log_level_from_text(const std::string& text);  // "l", "m", "h" -> 0, 1, 2
const char* log_level_text(int level);             // and back; null for others
int slapd_debug_level(int level);                  // the -d argument for a level

// ---- the generated slapd configuration ---------------------------------------------
// A DN normalised and in lower case, for comparisons (the text itself when not a DN).
std::string comparable_dn(const std::string& dn);
// Whether dn is suffix or lies below it.
bool dn_within(const std::string& dn, const std::string& suffix);
// The suffixes in the order slapd takes their databases: one that lies below another
// comes first, the rest keep their order.
std::vector<std::string> serving_order(const std::vector<std::string>& suffixes);
// Where each suffix's database lives: a name made from the suffix, stable and safe.
std::string database_directory_name(const std::string& suffix);
// The password as a salted SHA-1 hash in slapd's "{SSHA}" form.
std::string hashed_password(const std::string& password);
// The text of slapd-generated.conf. tls_ready says the PEM files are in place.
std::string generate_slapd_conf(const ServerSettings& s, const Paths& p, bool tls_ready);
// The listener URLs for -h.
std::string listener_urls(const ServerSettings& s);
// The schema of the entries under "cn=localhost" (replicas, audit settings).
const char* local_schema_text();

// ---- the home's schema (srvadmin_slapd_schema.cpp) ------------------------------------
// One definition of a schema file: its kind, OID, names and words (quoted texts keep their
// quotes), and where it stands.
struct SchemaDefinition {
  enum class Kind { syntax, matching_rule, attribute_type, object_class };
  Kind kind = Kind::attribute_type;
  std::string oid;
  std::vector<std::string> names;
  std::vector<std::string> words;
  std::string file;
  int line = 0;
};
// The definitions of a schema file: the home's form ("attributetypes: ( ... )", a line
// beginning with a blank continuing the one before), or with slapd_form slapd's
// ("attributetype ( ... )", other directives skipped). Throws Failure naming the file, the
// line and the reason for a line of the home's form it cannot read, or when the file
// cannot be read.
std::vector<SchemaDefinition> read_schema_definitions(const std::string& path, bool slapd_form);
// OIDs and names (lower case) of definitions.
struct SchemaNames {
  std::set<std::string> oids, names;
  void add(const std::string& oid, const std::vector<std::string>& names);
  // Whether d's OID or one of its names is among them.
  bool knows(const SchemaDefinition& d) const;
};
// What slapd defines before the home's schema: its built-in definitions and those of the
// stock schema files. Read once.
const SchemaNames& slapd_schema();
// The schema files of the settings' values (a value beginning with "/" lies below home).
std::vector<std::string> home_schema_files(const std::vector<std::string>& includes,
                                           const std::vector<std::string>& additions,
                                           const std::string& home);
// slapd's directives for every definition of the files that slapd lacks: syntaxes it lacks
// (substituting the nearest it has), attribute types as user attributes, object classes;
// never matching rules. A later definition of an OID replaces an earlier one. A file that
// cannot be read, and a definition slapd refuses (slaptest's reason), are named in a
// comment and left out; the definitions of on_trial are kept whatever slapd says.
std::string slapd_schema_directives(const std::vector<std::string>& files,
                                    const std::string& on_trial = "");
// The auxiliary class that allows the directory's own attributes on any entry.
inline constexpr const char* kDirectoryObjectClass = "zorvex-directoryObject";
// The attribute names (lower case, every name and the OID of each type) the class allows in
// the files;
// empty when they do not define it.
std::set<std::string> directory_object_attributes(const std::vector<std::string>& files);
// The record (LDIF lines) as the server takes it: with the class added when it holds one
// of directory_attributes and lacks it, and ";binary" on the certificate types that lack it.
std::string record_for_server(const std::string& record,
                              const std::set<std::string>& directory_attributes);
// Why the server cannot take the schema file beside the settings' schema: a definition
// that cannot be read, one that redefines what slapd defines, or slaptest's reason for the
// generated configuration with the file; empty when it can.
std::string schema_file_refusal(const std::string& file, const Paths& p,
                                const ServerSettings& settings);

// ---- TLS ------------------------------------------------------------------------------
// The GnuTLS priority string for a version 3 cipher mask (bits 256 to 8192); "NORMAL" for
// 0. Bits outside the table are ignored.
std::string cipher_priority(int mask);
// Every bit the table maps.
int supported_cipher_mask();
// The stash file of a key database: everything from the last "." of the file name
// replaced by ".sth", or ".sth" appended.
std::string stash_file_name(const std::string& key_database);
// Writes the password, encoded, into the stash file (mode 0600).
void write_stash(const std::string& key_database, const std::string& password);
// The stashed password (clear), nullopt when there is no stash file.
std::optional<std::string> read_stash(const std::string& key_database);
// Extracts the certificate labelled label (its friendly name; empty: the key's own) and
// its key from the PKCS#12 file into cert.pem, key.pem and, when the file carries further
// certificates, ca.pem in directory (each mode 0600). Throws Failure with a text that
// says what is wrong with the key database.
struct TlsFiles {
  std::string certificate, key, ca;  // ca empty when there is none
};
TlsFiles extract_pkcs12(const std::string& key_database, const std::string& password,
                        const std::string& label, const std::string& directory);

// What a start asks of the SSL settings (SSL on): a key database that opens with the key
// password and holds the labelled certificate with its key, and with client
// authentication the certificates that sign client certificates. Throws Failure saying
// what is wrong. With a directory, the PEM files are then written there as
// extract_pkcs12 writes them; without one, nothing is written.
void check_tls_settings(const ServerSettings& s, const std::string& directory = "");

// Writes everything slapd and its tools read: the schema of "cn=localhost", the database
// directories, the PEM pair (with_tls and SSL on), the generated configuration, and the
// "cn=localhost" entry in a new database. Returns whether TLS is configured.
bool prepare_configuration(const Paths& p, const ServerSettings& s, bool with_tls);

// ---- the store's entries ------------------------------------------------------------
// The store database of the directory back end (its configured instance, name and user);
// null when it was never made.
std::unique_ptr<lda::store::StoreConnection> open_directory_store();
// Brings the entries the store gained since the server last took them into the database
// of their suffix (the server is stopped and the start lock held). Each database records
// the highest EID it took in the file kStoreTaken beside its data; that file and the
// data change together, after slapadd succeeded. An entry the database already holds is
// kept as it is and reported on log, as is one no suffix holds. Throws Failure when the
// loader refuses the entries: that database is left as it was.
inline constexpr const char* kStoreTaken = "store.taken";
void take_store_entries(const Paths& p, const ServerSettings& s, int log);

// ---- the process ---------------------------------------------------------------------
// Where the error log ended when the last start began (a file in the state directory),
// and what the log says since then about why the server is not running: empty while it
// runs or when the log says nothing.
inline constexpr const char* kStartOffset = "start.offset";
std::string start_failure();
// Run state of the managed server (SLAPD_STOPPED ...), and its pid when there is one.
int server_state(const Paths& p, pid_t* pid = nullptr);
// Where the running server listens, as its start wrote it down ("ldap" or "ldaps", the
// port, the host or empty); nullopt when it was never started.
struct Listener {
  std::string scheme, host;
  int port = 0;
};
std::optional<Listener> running_listener(const Paths& p);
// Whether process pid listens on the TCP port (any process when pid is 0).
bool port_listening(int port, pid_t pid);
// Whether a server started by this process could listen on port at host (empty: every
// address): SLAPD_SUCCESS, SLAPD_PORT_IN_USE (another program listens there; the
// managed server's own listener does not count) or SLAPD_PORT_PRIVILEGED.
int port_usable(int port, const std::string& host);
// Holds start.lock for its life: no server is started or stopped meanwhile (a start
// waits for it).
class StartLock {
 public:
  explicit StartLock(const Paths& p);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_;
};
// Starts the server unless one is already there. Returns at once.
void start_server();
// Asks the server to stop and returns at once; a server still there after 20 seconds is
// killed.
void stop_server();

// ---- outside tools ----------------------------------------------------------------------
// Runs program with argv (never a shell): standard input /dev/null unless in_fd >= 0,
// standard output to out_fd, standard error to err_fd (-1: /dev/null). Returns the exit
// status (128 + signal when killed); throws Failure when it cannot be started.
int run_program(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd);

// Writes a line to fd (nothing when fd < 0).
void say(int fd, const std::string& line);
// A work directory removed with everything in it when this goes out of scope (an empty
// name: nothing is removed).
struct RemovedTree {
  std::string directory;
  ~RemovedTree();
};

// ---- the exported operations' frame -----------------------------------------------------
// The library's own message about a failure: to standard error unless hushed, framed for
// a page in CGI mode. Never given a secret.
void report(const std::string& operation, const std::string& text);

// Runs body, turning what it throws into the operation's result code.
template <typename Body>
int guarded(const char* operation, Body body) noexcept {
  try {
    return body();
  } catch (const Failure& f) {
    report(operation, f.what());
    return f.code();
  } catch (const std::exception& e) {
    report(operation, e.what());
    return -1;
  } catch (...) {
    report(operation, "unexpected failure");
    return -1;
  }
}

using srvadmin::copy_out;

// The mount points a store may go to: the one that holds home first (whatever its kind),
// then the local, writable directories mounted, each once, in the order of
// /proc/self/mounts; network and pseudo file systems are left out.
std::vector<std::string> local_mount_points(const std::string& home);

}  // namespace srvadmin_slapd
