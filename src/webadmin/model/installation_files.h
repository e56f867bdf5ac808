// The installation's own files: what no page may have a task write, replace, read back
// for display or clear on a file name the request gave. One rule for the export and
// import files, the backup and restore folders and the log paths.
//
// Own, below the home: the configuration and everything else in etc/ (its backups, the
// schema files, the task status files, key databases and their stash files by default),
// the web key folder webk/, the web root web/ (templates, help, icons, programs), nls/,
// bin/, lib/, config/, jre/, the store's files var/quarn/ and the managed server's state
// var/ldap/slapd/; wherever they are, the configured key database and its stash file.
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

// Whether path is the web root or lies below it (what the web server may publish).
bool is_under_web_root(const std::string& path);

}  // namespace lda::model
