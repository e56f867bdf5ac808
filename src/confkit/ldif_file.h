// LDIF_File: the loaded configuration file. It reads the file into a tree of entries,
// reloads it when the file on disk has changed, and writes the whole file back after
// every change.
//
// Writes never tear or lose the file: the new text goes to a temporary file beside it,
// is synced and renamed over it, keeping its mode (and owner where allowed); a name that
// is a symbolic link is written through to its target. Writers in any process take an
// advisory lock on "<file>.lock" for the whole refresh-change-save, so concurrent changes
// are never lost. A change that fails leaves both the loaded tree and the file unchanged.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ldif_entry.h"

struct ldapmod;

namespace confkit {

// Identifies one version of the file on disk.
struct FileStamp {
  bool valid = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSeconds = 0;
  long mtimeNanoseconds = 0;
  bool operator==(const FileStamp& o) const {
    return valid == o.valid && device == o.device && inode == o.inode && size == o.size &&
           mtimeSeconds == o.mtimeSeconds && mtimeNanoseconds == o.mtimeNanoseconds;
  }
};

// A single-term search filter: "type=value", "type=*" or "type".
struct LDIF_Search {
  std::string type = "objectclass";
  std::string value;
  bool presence = true;

  static LDIF_Search parse(const char* filter);
  bool match(const LDIF_Entry& entry) const;
};

class LDIF_File {
 public:
  enum AuthLevel { refused = 0, anonymous = 1, administrator = 2 };

  // Resolves name to a full path and loads the file.
  explicit LDIF_File(const std::string& name);

  const std::string& path() const { return path_; }
  AuthLevel authLevel() const { return auth_; }

  // Reloads the file when it differs from the version last loaded or saved; true when
  // it was reloaded.
  bool refresh();

  // Decides the authentication level of a bind (dn and password as given).
  AuthLevel setAuthentication(const char* dn, const char* password);

  // The entries at base within scope (0 base, 1 one level, 2 subtree) matching filter.
  std::vector<const LDIF_Entry*> search(const LDIF_DN& base, int scope,
                                        const LDIF_Search& filter);

  void add(const LDIF_DN& dn, ldapmod** mods);
  void modify(const LDIF_DN& dn, ldapmod** mods);
  void erase(const LDIF_DN& dn, bool deleteNonLeaves);

  std::string treeView(bool graphic) const;
  // The whole file text of a tree, as save writes it.
  std::string text(const LDIF_Entry& root) const;

 private:
  void load();
  // After a failed change: the tree as the file holds it.
  void restoreFromFile() noexcept;
  void save(const LDIF_Entry& root);
  std::string lockPath() const;

  std::string path_;
  FileStamp stamp_;
  LDIF_Comment trailing_;
  std::unique_ptr<LDIF_Entry> root_;
  AuthLevel auth_ = refused;
};

}  // namespace confkit
