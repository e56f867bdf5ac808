// The in-process test double of srvadmin: every operation of srvadmin.h that needs a
// server works on the State below instead, counts its calls, and answers a scripted
// result code when one is set. Model tests use it for the codes a real server cannot be
// made to return. Link lda_srvadmin_double in place of the real implementation.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "srvadmin.h"

namespace srvadmin_double {

struct Replica {
  std::string name, host, bind_dn, password;
  int port = 389, kerberos = 0, ssl = 0, update_interval = 0;
};

struct Connection {
  int number = 0;
  std::string peer, bound_dn, state;
  int operations_initiated = 0, operations_completed = 0;
};

// What the double's server "holds". Getters read it, setters write it.
struct State {
  int run_state = SLAPD_STOPPED;
  // Answers of the next slapd_run_state calls, one a call; when empty, run_state.
  std::deque<int> run_state_sequence;
  int state_after_start = SLAPD_RUNNING;
  int state_after_stop = SLAPD_STOPPED;

  int port = 389, secure_port = 636, time_limit = 900, size_limit = 500;
  int pw_encryption = SLAPD_PW_IMASK, schema_check = SLAPD_SCHEMA_V3_LENIENT;
  int security = SLAPD_SECURITY_NONE, ssl_auth_type = 0;
  int v3_ciphers = 0, v3_ciphers_supported = 0;
  std::string keyring_name = "none", certificate, keyring_password;
  std::string start_failure;     // slapd_start_failure's answer when set
  std::string start_notice;      // slapd_start_notice's answer when set
  std::string ssl_check_reason;  // slapd_check_ssl fails with this text when set
  std::string schema_check_reason;  // slapd_check_schema_file fails with this text when set

  std::string admin_dn, admin_password;  // of back end "rdbm"

  std::string error_log_path, audit_log_path;
  int log_level = 0, hush = 0, cgi_mode = 0;
  std::vector<std::string> error_log;

  // Activity snapshot.
  std::string current_time, start_time;
  int threads = 0, connections = 0, allowed_connections = 0, threads_waiting_to_write = 0;
  int total_connections = 0, operations_initiated = 0, operations_completed = 0, entries_sent = 0;
  std::vector<Connection> connection_list;
  std::string snapshot_dn, snapshot_password;  // credentials of the last snapshot

  // Database.
  std::string alias, instance, db_user, db_password;
  int readonly = 0, db_connections = 8;
  long long store_entries = 0, store_bytes = 0;
  std::vector<std::string> trees;
  std::map<std::string, long long> tree_entries;  // slapd_db_count_entries, by suffix as given
  std::vector<Replica> replicas;
  std::vector<std::string> drives;
  int db_connect_result = 0;
};

State& state();

// Back to a fresh State, no scripts, no counts, nothing outstanding.
void reset();

// Every call of operation (for example "slapd_run_state") returns rc from now on, without
// doing anything else. rc 0 removes the script.
void script(const std::string& operation, int rc);
// The next calls of operation return these codes in turn (0 = do the work), then the
// standing script (if any) applies again.
void script_sequence(const std::string& operation, std::vector<int> codes);

// How often operation was called since the last reset.
int calls(const std::string& operation);

// Lists handed out and not yet freed (snapshots, trees, replicas, errors, drives).
int outstanding_lists();

}  // namespace srvadmin_double
