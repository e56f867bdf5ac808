// The installation's own files: what no page may have a task write, replace, read back
// for display or clear on a file name the request gave. One rule for the export and
// import files, the backup and restore folders and the log paths.
//
// Own, below the home: the configuration and everything else in etc/ (its backups, the
// schema files, the task status files, key databases and their stash files by default),
// the web key folder webk/ (the key, the sign-on sessions), the web root web/ (templates,
// help, icons, programs), nls/, bin/, lib/, config/, jre/, the web server's folder
// var/httpd/ (its configuration, pid file and logs), the store's files var/quarn/
// (databases, their lock files), massload's work folder var/ldapimport/, the managed
// server's state var/ldap/slapd/, and the copies of those two a fresh start set aside
// beside them (var/quarn.<time>, var/ldap/slapd.<time>);
// the files the installation writes below var/: a restore's journal and lock
// (var/ldap/restore.journal, var/ldap/restore.lock, and the temporary files of their
// writes), the server's error log var/ldap/slapd.errors, the audit log var/audit.log and
// the tasks' output files var/ldap/*.out; wherever they are, the configured key database
// and its stash file, and the error log the configuration names (the running server's). The export file var/ldap/export.ldif and the backup folder
// var/ldap/backup are the user's.
// Paths are compared after every ".." and symbolic link is resolved (a name whose last
// parts do not exist yet is resolved as far as it exists).
#pragma once

#include <string>

namespace lda::model {

// The canonical form of path (absolute, links and ".." resolved as far as it exists).
std::string canonical_form(const std::string& path);

// Whether path is one of the installation's own files or lies in one of its own folders.
bool is_installation_own_path(const std::string& path);

// Whether a folder may not take a backup or be restored from: the home itself, one of
// the own folders or a folder within one, or a folder that holds any of them.
bool holds_installation_files(const std::string& folder);

// The two logs a log path names, each of which may name its own default file (and no
// other of the installation's files).
enum class LogKind { error, audit };

// The canonical default file of a log: <home>/var/ldap/slapd.errors, <home>/var/audit.log.
std::string default_log_file(LogKind kind);

// Whether path is the one own file a log of kind may name: its default file, or for the
// error log the file the configuration names (unless that is one of the other own files).
bool is_log_own_file(const std::string& path, LogKind kind);

// Whether path is the web root or lies below it (what the web server may publish).
bool is_under_web_root(const std::string& path);

}  // namespace lda::model
