// The load scripts: sh scripts that run the store's command line processor ("quarn") on
// each load file, and the temporary directory that holds them with the load files.
//
// The main script "<database>.sh" connects, loads ldap_entry, ldap_desc, ldap_grp_desc
// (when the file exists), aclsrc (unless access control is fast) and one file per
// attribute, commits and terminates. After each load it appends "<file> 103" to
// massload_status.tmp; a failing load appends "<file> 102", adds the file's messages to
// quarnload.log and ends; every ending writes the exit code to quarnload.RC (status_file.h).
// The access-control script "<database>_acls.sh" loads the fast-mode files; each of its
// commands is checked, and the first failure ends it with that command's exit code.
//
// ldap_grp_desc holds the whole group-descendant relation (the stored rows with this run's),
// so its load is a "replace": the table is emptied in the transaction of the file's first
// rows, and a run that fails before that keeps every stored link.
//
// The quarn command texts are the load program's (load_command.h); every value a script
// interpolates is single-quoted for sh. A script never holds the database password: the
// connect line passes the literal text %LOAD_DB_PASSWORD%, and run_script puts the
// password in the environment of the script's shell only.
//
// The temporary directory is made mode 0700 with a marker file; rm_dir removes only a
// directory that holds the marker, and follows no symbolic link.
//
// Results are 0 or LDAP result codes (1 a file error, 80 a store failure). Single-threaded.
#ifndef LDA_MASSLOAD_LOAD_SCRIPTS_H
#define LDA_MASSLOAD_LOAD_SCRIPTS_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "dbx.h"
#include "status_file.h"

namespace lda::massload {

inline constexpr const char* kTmpDirMarker = ".massload-tmpdir";

// What the scripts need of the back end and the run.
struct ScriptSettings {
  std::string database;        // the database name
  std::string user;            // the database user (also the schema)
  std::string instance;        // the store instance
  std::string entry_table;     // qualified table names
  std::string desc_table;
  std::string grp_desc_table;
  std::string source_table;
  char delimiter = '|';
  std::string load_clause = " ";   // "USING <dir>" or one blank
  std::string nolog_clause = " ";  // "NONRECOVERABLE" or one blank
  bool fast_acl = true;            // access control goes through the access-control script
  bool restart = false;            // the run restarts a failed load
  DBXHDBC hdbc = nullptr;          // for the tablespace query of a restart
};

// Quotes text for sh: '...' with each ' written as '\''.
std::string shell_quote(const std::string& text);

// Writes the main script at script_path: the system files, then every attribute whose load
// state is not 0, in schema order (outside a restart its table is made first when missing:
// "Cannot create Quarn table" and the store's code when that fails). Files whose state is
// LOAD_SUCCEEDED get no command; in a restart a file that is not is loaded with "insert"
// when its table has no unfinished load, else with "restart" from the point its messages
// give. 0, 1 (file, or a restart point that cannot be used), or 80 (a store failure).
int create_load_tables_script(const ScriptSettings& settings, const bkinfo& info,
                              const std::string& script_path);

// File flags of the fast access-control files.
enum AclFileFlags { ACLPROP_FILE = 1, ACLPERM_FILE = 2, OWNERPROP_FILE = 4, ENTRYOWNER_FILE = 8 };

// Writes the access-control script for the files whose flags are set: 0 or 1.
int create_acl_script(const ScriptSettings& settings, const bkinfo& info, int file_flags,
                      const std::string& script_path);

// The state of the tablespace of an unqualified table: 0 and *state, or an LDAP result code
// after the error report on standard output.
int get_tablespace_state(DBXHDBC hdbc, const std::string& table, unsigned* state);

// One "quarn serve" process (clp.h) serving the quarn commands of the scripts run_script
// runs with it, one script after another, so that their loads share one program start
// (which may come before the scripts are written, beside the work that makes them). It
// runs in the directory of the load files with this process's environment, which never
// holds the password. A script that does not end with 0 takes its server with it: an
// answer to one of its commands may still be on the way, and the next script's first
// command must not read it; run_script then starts a new one. The server ends when this
// object goes or stop() is called. Not copyable; one thread.
class ScriptServer {
 public:
  ScriptServer() = default;
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // Starts the server in directory unless one runs: whether one runs.
  bool start(const std::string& directory);
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  friend int run_script(const std::string&, const std::string&, const std::string&,
                        const std::function<void()>&, ScriptServer*);
  void script_ended(bool clean);

  pid_t pid_ = -1;
  int commands_ = -1;  // the end the scripts write requests to
  int results_ = -1;   // the end they read exit codes from
};

// Runs a script with /bin/sh in directory, the password in LOAD_DB_PASSWORD of its
// environment only: the shell's exit code, or -1 when it cannot be started. The shell, like
// the server, is killed as soon as this process dies: nothing loads on for a massload that
// was killed, and its rerun finds the store as the kill left it. While it runs,
// every_second (when given) is called once a second. The server (one of its own when none
// is given, which ends with the script) serves all the script's quarn commands, so that
// its loads share one program start and one connection: the shell gets QUARNSERVED=1 and
// the pipes to it on descriptors 8 and 9. When no server can be started, each command
// runs as a program of its own.
int run_script(const std::string& script_path, const std::string& directory,
               const std::string& password, const std::function<void()>& every_second = {},
               ScriptServer* server = nullptr);

// Empties (rm_dir) and makes the temporary directory, mode 0700, with its marker: 0, or 1
// after a message on standard error.
int create_tmp_directory(const std::string& path);

// Removes a temporary directory that holds the marker: 0 also when there is nothing to
// remove; 1 when it has no marker or cannot be removed (message on standard error).
int rm_dir(const std::string& path);

}  // namespace lda::massload

#endif
