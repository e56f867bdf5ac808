#include "ldif_file.h"

#include <fcntl.h>
#include <ldap.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <system_error>
#include <thread>

#include "ldif_exception.h"
#include "secret.h"
#include "secure_file.h"

namespace confkit {

namespace {

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.valid = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtimeSeconds = st.st_mtim.tv_sec;
  s.mtimeNanoseconds = st.st_mtim.tv_nsec;
  return s;
}

// Holds the advisory write lock of a configuration file for its lifetime. A lock that
// cannot be had is an error naming the configuration file, the entry of the change, the
// lock file and the reason.
class WriteLock {
 public:
  WriteLock(const std::string& lockPath, const std::string& configFile, const std::string& dn) {
    // Never through a link, never a FIFO: the configuration's folder is the home owner's.
    fd_ = lda::open_regular_file(lockPath, O_RDONLY | O_CREAT, 0644);
    int err = errno;
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      err = errno;
      if (err == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) {
      throw CFG_ERROR(50, 1004, "Unable to lock: \"" + lockPath + "\"")
          .setSystemError(err)
          .setConfigFile(configFile)
          .setEntry(dn);
    }
  }
  ~WriteLock() { ::close(fd_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_;
};

bool hasValues(const LDAPMod* mod) {
  return mod->mod_values != nullptr && mod->mod_values[0] != nullptr;
}

LDIF_Exception binaryValuesError(const char* name) {
  return CFG_ERROR(80, 1000,
                   "Sorry, I don't have operators for mod_bvalues yet. Could use a string value?")
      .setAttribute(name != nullptr ? name : "")
      .setValue("<binary>");
}

// Attribute names that come through the interface must read back as attribute lines.
void checkAttributeName(const char* name) {
  if (name == nullptr || !isAttributeName(name) || equalsNoCase(name, "dn")) {
    throw CFG_ERROR(21, 1005, "Attribute name is not valid: it must be a name or an OID")
        .setAttribute(name != nullptr ? name : "<NULL>");
  }
}

// A value is written as "name: value" on one line, and read back with white space
// trimmed and leading colons dropped; a value that would not come back identical is
// refused.
void checkStorable(const LDIF_Value& value, const std::string& name) {
  const std::string& s = value.str();
  bool lineBreak = s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  bool edges = !s.empty() && (isSpace(static_cast<unsigned char>(s.front())) || s.front() == ':' ||
                              isSpace(static_cast<unsigned char>(s.back())));
  if (!lineBreak && !edges) return;
  throw CFG_ERROR(21, 1005,
                  lineBreak ? "Value holds a line break and cannot be stored"
                            : "Value begins or ends with white space or begins with \":\" and "
                              "cannot be stored")
      .setAttribute(name)
      .setValue(s)
      .setAttrType(value.attrType());
}

// Adds the values of a modification to an attribute, each checked.
void addValues(LDIF_Attribute& attribute, char** values) {
  for (char** v = values; *v != nullptr; ++v) {
    if (const LDIF_Value* added = attribute.values().add(*v)) {
      checkStorable(*added, attribute.name());
    }
  }
}

LDIF_Attribute attributeFrom(const LDAPMod* mod) {
  checkAttributeName(mod->mod_type);
  LDIF_Attribute attribute(mod->mod_type);
  addValues(attribute, mod->mod_values);
  return attribute;
}

void applyModification(AttributeList& attributes, const LDAPMod* mod) {
  const bool binary = (mod->mod_op & LDAP_MOD_BVALUES) != 0;
  const unsigned op = static_cast<unsigned>(mod->mod_op) & ~static_cast<unsigned>(LDAP_MOD_BVALUES);
  const char* name = mod->mod_type != nullptr ? mod->mod_type : "";
  const bool values = hasValues(mod);
  switch (op) {
    case LDAP_MOD_ADD:
      if (!values) return;
      if (binary) throw binaryValuesError(name);
      attributes.add(attributeFrom(mod));
      return;
    case LDAP_MOD_DELETE: {
      LDIF_Attribute* attribute = attributes.find(name);
      if (attribute == nullptr) {
        std::string shown = !values ? "<NULL>" : binary ? "<binary>" : mod->mod_values[0];
        if (lookupAttrType(name)->family == Family::password) shown = "";  // a secret
        throw CFG_ERROR(16, 16, "Target attribute of MOD_DELETE not found")
            .setAttribute(name)
            .setValue(shown);
      }
      if (!values || attribute->values().empty()) {
        attributes.remove(name);
        return;
      }
      if (binary) throw binaryValuesError(name);
      for (char** v = mod->mod_values; *v != nullptr; ++v) {
        attribute->values().remove(*v);
        if (attribute->values().empty()) {
          attributes.remove(name);
          return;
        }
      }
      return;
    }
    case LDAP_MOD_REPLACE: {
      LDIF_Attribute* attribute = attributes.find(name);
      if (attribute == nullptr) {
        if (!values) return;
        if (binary) throw binaryValuesError(name);
        attributes.add(attributeFrom(mod));
        return;
      }
      if (!values) {
        attributes.remove(name);
        return;
      }
      if (binary) throw binaryValuesError(name);
      attribute->values().clear();
      addValues(*attribute, mod->mod_values);
      return;
    }
    default: {
      char message[64];
      std::snprintf(message, sizeof message, "Unknown mod_op: %u",
                    static_cast<unsigned>(mod->mod_op));
      throw CFG_ERROR(89, 1010, message).setAttribute(name);
    }
  }
}

void appendSubtree(const LDIF_Entry& entry, std::string& out) {
  entry.appendText(out);
  for (const auto& child : entry.children()) appendSubtree(*child, out);
}

// Files from this size on (a tree of some thousands of entries) are freed aside on reload.
constexpr off_t kFreeAsideSize = 256 * 1024;

const LDIF_DN& configurationDn() {
  static const LDIF_DN dn = LDIF_DN::parse("cn=Configuration");
  return dn;
}

}  // namespace

// ---- filter ----------------------------------------------------------------------------

LDIF_Search LDIF_Search::parse(const char* filter) {
  LDIF_Search s;
  std::string_view text = trimLeading(filter != nullptr ? filter : "");
  std::size_t eq = text.find('=');
  if (eq == 0) return s;
  if (eq == std::string_view::npos) {
    std::string_view type = trimTrailing(text);
    if (!type.empty()) s.type = std::string(type);
    return s;
  }
  s.type = std::string(trimTrailing(text.substr(0, eq)));
  std::string_view value = trim(text.substr(eq + 1));
  if (value.empty() || value[0] == '*') return s;
  s.presence = false;
  while (!value.empty()) {
    if (value[0] == '\\') {
      value.remove_prefix(1);
      unsigned char byte = 0;
      if (!takeHexPair(value, byte)) break;
      s.value += static_cast<char>(byte);
    } else {
      s.value += value[0];
      value.remove_prefix(1);
    }
  }
  return s;
}

bool LDIF_Search::match(const LDIF_Entry& entry) const {
  const LDIF_Attribute* attribute = entry.attributes().find(type);
  if (attribute == nullptr) return false;
  if (presence) return true;
  LDIF_Value wanted(attribute->values().attrType(), value);
  for (const auto& v : attribute->values().values()) {
    if (v.compare(wanted) == 0) return true;
  }
  return false;
}

// ---- the file ----------------------------------------------------------------------------

LDIF_File::LDIF_File(const std::string& name) : root_(std::make_unique<LDIF_Entry>()) {
  if (name.empty()) {
    throw CFG_ERROR(91, 1001, "Config filename is NULL!").setConfigFile("<NULL>");
  }
  if (name.front() == '/') {
    path_ = name;
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      throw CFG_ERROR(91, 1001, "getcwd()").setSystemError(errno).setConfigFile(name);
    }
    path_ = std::string(cwd) + "/" + name;
  }
  refresh();
}

std::string LDIF_File::lockPath() const {
  // All names of one file (links included) share the lock of its real name.
  char* real = ::realpath(path_.c_str(), nullptr);
  std::string base = real != nullptr ? real : path_;
  std::free(real);
  return base + ".lock";
}

void LDIF_File::restoreFromFile() noexcept {
  try {
    load();
  } catch (...) {
    // The file cannot be read now: the next operation's refresh loads it again.
    stamp_ = FileStamp{};
  }
}

bool LDIF_File::refresh() {
  // Nothing loaded yet: the load takes the stamp from the file it opens.
  if (stamp_.valid) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
      throw CFG_ERROR(91, 1003, "_stat()").setSystemError(errno).setConfigFile(path_);
    }
    if (stampOf(st) == stamp_) return false;
  }
  load();
  return true;
}

void LDIF_File::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The error is the one it always was: that of a look at the file (the stat a
    // refresh made first) when that fails too, else the open's.
    const int openError = errno;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
      throw CFG_ERROR(91, 1003, "_stat()").setSystemError(errno).setConfigFile(path_);
    }
    throw CFG_ERROR(91, 1004, "ifstream()").setSystemError(openError).setConfigFile(path_);
  }
  struct stat st;
  // Kept by the entries whose attribute lines are read when first asked for.
  auto buffer = std::make_shared<std::string>();
  std::string& content = *buffer;
  {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) {
      throw CFG_ERROR(91, 1003, "_stat()").setSystemError(errno).setConfigFile(path_);
    }
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    char more[4096];  // what a file that grew since fstat holds beyond its size then
    for (;;) {
      const bool full = got == content.size();
      ssize_t n = full ? ::read(fd, more, sizeof more)
                       : ::read(fd, content.data() + got, content.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw CFG_ERROR(91, 1004, "ifstream()").setSystemError(errno).setConfigFile(path_);
      }
      if (n == 0) break;
      if (full) {
        content.append(more, static_cast<std::size_t>(n));
      }
      got += static_cast<std::size_t>(n);
    }
    content.resize(got);
  }

  auto root = std::make_unique<LDIF_Entry>();
  LDIF_Comment pending;
  std::unique_ptr<LDIF_Entry> open;  // null: the root section (or none after a blank line)
  bool versionSeen = false;
  bool charsetSeen = false;
  int counter = 0;
  std::size_t pos = 0;
  LDIF_Line line;
  const bool returns = content.find('\r') != std::string_view::npos;
  // The attribute lines of the open entry: from the end of its "dn" line to the end of its
  // last attribute line.
  std::size_t linesBegin = 0, linesEnd = 0;
  int lineBefore = 0;
  // An entry most often follows its parent or a sibling: it goes below the entry before
  // it, or below the parent of that one, when either names its parent; otherwise the way
  // down from the root finds its place. Entries in the tree stay in it while it loads.
  LDIF_Entry* last = nullptr;        // the entry in the tree of the last one's name
  LDIF_Entry* lastParent = nullptr;  // the entry it went below, when known
  auto parentOf = [](const LDIF_Entry* p, const LDIF_DN& dn) {
    return p != nullptr && dn.size() == p->dn().size() + 1 &&
           dn.commonLength(p->dn()) == p->dn().size();
  };
  auto attach = [&] {
    if (open) {
      if (linesEnd > linesBegin) open->deferAttributes(buffer, linesBegin, linesEnd, lineBefore);
      if (parentOf(last, open->dn())) {
        lastParent = last;
        last = lastParent->insertChild(std::move(open));
      } else if (parentOf(lastParent, open->dn())) {
        last = lastParent->insertChild(std::move(open));
      } else {
        lastParent = nullptr;
        last = root->insert(std::move(open));
      }
    }
    open.reset();
  };
  auto here = [&] { return open ? open->dnText() : std::string("<root>"); };

  try {
    for (bool end = false; !end;) {
      try {
        counter = line.read(content, pos, counter, returns);
      } catch (LDIF_Exception& e) {
        e.setConfigLine(counter + 1);
        throw;
      }
      switch (line.type()) {
        case LDIF_Line::endOfFile:
          attach();
          while (!pending.empty() && pending.back().empty()) pending.pop_back();
          end = true;
          break;
        case LDIF_Line::blankLine:
          if (open)
            attach();
          else
            pending.push_back(std::string());
          break;
        case LDIF_Line::comment:
          pending.emplace_back(line.value());
          break;
        case LDIF_Line::dn: {
          attach();
          if (!charsetSeen) {
            LDIF_Attribute charset("charset");
            charset.values().add("ISO-8859-1");
            root->addAttribute(std::move(charset));
            charsetSeen = true;
          }
          if (!versionSeen) {
            LDIF_Attribute version("version");
            version.values().add("1");
            root->addAttribute(std::move(version));
            versionSeen = true;
          }
          LDIF_DN dn = LDIF_DN::parse(line.value());
          if (dn.empty()) throw CFG_ERROR(34, 1011, "Missing RDN attribute").setValue("");
          open = std::make_unique<LDIF_Entry>(std::string(line.name()), std::move(dn),
                                              std::move(pending));
          pending.clear();
          linesBegin = linesEnd = pos;
          lineBefore = counter;
          break;
        }
        case LDIF_Line::attribute: {
          if (open) {
            // Checked now, read when first asked for; the comments before it are its own.
            LDIF_Values::check(line.name(), line.value());
            pending.clear();
            linesEnd = pos;
            break;
          }
          LDIF_Attribute attribute(std::string(line.name()), std::move(pending));
          pending.clear();
          attribute.values().add(line.value());
          // The value the errors name is the stored form: a password is encoded by now.
          const auto& stored = attribute.values().values();
          const std::string shown = stored.empty() ? std::string() : stored.front().str();
          bool* seen = nullptr;
          const char* which = nullptr;
          if (equalsNoCase(line.name(), "version")) {
            seen = &versionSeen;
            which = "More than 1 \"version\" attribute not allowed";
          } else if (equalsNoCase(line.name(), "charset")) {
            seen = &charsetSeen;
            which = "More than 1 \"charset\" attribute not allowed";
          }
          if (seen == nullptr) {
            throw CFG_ERROR(
                65, 1007,
                "\"" + std::string(line.name()) + "\" attribute not allowed in <root> object")
                .setEntry("<root>")
                .setAttribute(std::string(line.name()))
                .setValue(shown);
          }
          if (*seen) {
            throw CFG_ERROR(19, 1006, which)
                .setEntry("<root>")
                .setAttribute(std::string(line.name()))
                .setValue(shown);
          }
          root->addAttribute(std::move(attribute));
          *seen = true;
          break;
        }
      }
    }
  } catch (LDIF_Exception& e) {
    if (e.configLine() == 0) e.setConfigLine(line.lineNumber());
    e.defaultConfigFile(path_).defaultEntry(here());
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw CFG_ERROR(80, 1000, "System error reading file")
        .setConfigLine(line.lineNumber())
        .setConfigFile(path_);
  }
  // Only a whole load replaces what was loaded before; the tree it replaces is freed
  // after the swap, a large one on a thread of its own rather than on the caller's time.
  std::unique_ptr<LDIF_Entry> previous = std::move(root_);
  const off_t previousSize = stamp_.valid ? stamp_.size : 0;
  root_ = std::move(root);
  trailing_ = std::move(pending);
  stamp_ = stampOf(st);
  if (previousSize >= kFreeAsideSize) {
    try {
      std::thread([tree = std::move(previous)]() mutable { tree.reset(); }).detach();
    } catch (...) {
      // No thread to be had: the tree goes with the lambda, here and now; the load stands.
    }
  }
}

std::string LDIF_File::text(const LDIF_Entry& root) const {
  std::string out;
  appendSubtree(root, out);
  for (const auto& line : trailing_) {
    out += line;
    out += '\n';
  }
  return out;
}

void LDIF_File::save(const LDIF_Entry& root) {
  // The file is replaced, not rewritten in place: a file its writer may not write to
  // (made read-only to protect it) is refused as an in-place write would be.
  if (::access(path_.c_str(), W_OK) != 0 && errno != ENOENT) {
    throw CFG_ERROR(50, 1004, "Unable to open: \"" + path_ + "\"")
        .setSystemError(errno)
        .setConfigFile(path_);
  }
  // A writer killed during an earlier save left its temporary file; we hold the lock, so
  // no save of this file is under way now.
  try {
    lda::remove_stale_temporaries(path_);
  } catch (const std::system_error&) {
  }
  std::string content = text(root);
  try {
    // The file holds passwords: owner only, or the owner and the group the file had for
    // reading; a looser mode is tightened by the save.
    lda::write_file_atomically(path_, content, 0600, 0640);
  } catch (const std::system_error& e) {
    int err = e.code().value();
    if (err == EACCES || err == EPERM || err == EROFS) {
      throw CFG_ERROR(50, 1004, "Unable to open: \"" + path_ + "\"")
          .setSystemError(err)
          .setConfigFile(path_);
    }
    throw CFG_ERROR(80, 1000, "Unable to write: \"" + path_ + "\"")
        .setSystemError(err)
        .setConfigFile(path_);
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    throw CFG_ERROR(91, 1003, "_stat()").setSystemError(errno).setConfigFile(path_);
  }
  stamp_ = stampOf(st);
}

LDIF_File::AuthLevel LDIF_File::setAuthentication(const char* dn, const char* password) {
  auth_ = refused;
  if (dn == nullptr && password == nullptr) {
    auth_ = anonymous;
    return auth_;
  }
  if (dn == nullptr || password == nullptr || *dn == '\0' || *password == '\0') return auth_;

  LDIF_Entry* config = root_->find(configurationDn());
  if (config == nullptr) {
    throw CFG_ERROR(32, 32, "Base entry not found")
        .setEntry(configurationDn().text())
        .setConfigFile(path_);
  }
  const LDIF_Attribute* adminDn = config->attributes().find("zorvex-slapdAdminDN");
  const LDIF_Attribute* adminPw = config->attributes().find("zorvex-slapdAdminPW");
  if (config->attributes().find("objectclass") == nullptr || adminDn == nullptr ||
      adminPw == nullptr) {
    return auth_;
  }
  // An administrator DN or password without a value admits nobody.
  if (adminDn->values().empty() || adminDn->values().values()[0].str().empty() ||
      adminPw->values().empty() || adminPw->values().values()[0].str().empty()) {
    return auth_;
  }
  LDIF_Value given(adminDn->values().attrType(), dn);
  if (given.compare(adminDn->values().values()[0]) != 0) return auth_;

  // The given password is always clear text, whatever it looks like.
  const AttrType* pwRow = adminPw->values().attrType();
  long lo = 0, hi = 0;
  passwordBounds(pwRow, lo, hi);
  long length = static_cast<long>(std::char_traits<char>::length(password));
  if (length < lo || length > hi) {
    char message[96];
    std::snprintf(message, sizeof message, "Password length must be %ld to %ld characters", lo, hi);
    throw CFG_ERROR(21, 1018, message).setAttribute(pwRow->name).setAttrType(pwRow);
  }
  std::string stored = decodePassword(adminPw->values().values()[0].str());
  bool same = lda::secrets_equal(stored, password);
  std::fill(stored.begin(), stored.end(), '\0');
  if (same) auth_ = administrator;
  return auth_;
}

std::vector<const LDIF_Entry*> LDIF_File::search(const LDIF_DN& base, int scope,
                                                 const LDIF_Search& filter) {
  refresh();
  std::vector<const LDIF_Entry*> results;
  try {
    const LDIF_Entry* start = root_->find(base);
    if (start == nullptr) {
      throw CFG_ERROR(32, 32, "Base entry not found").setEntry(base.text()).setConfigFile(path_);
    }
    struct Walk {
      const LDIF_Search& filter;
      int scope;
      std::vector<const LDIF_Entry*>& results;
      void operator()(const LDIF_Entry& entry, bool firstLevel) {
        try {
          if (filter.match(entry)) results.push_back(&entry);
        } catch (LDIF_Exception& e) {
          e.defaultEntry(entry.dnText());
          throw;
        }
        if (scope != 0 && (firstLevel || scope == 2)) {
          for (const auto& child : entry.children()) (*this)(*child, false);
        }
      }
    } walk{filter, scope == 1 || scope == 2 ? scope : 0, results};
    walk(*start, true);
  } catch (LDIF_Exception& e) {
    e.defaultConfigFile(path_);
    throw;
  }
  return results;
}

void LDIF_File::add(const LDIF_DN& dn, LDAPMod** mods) {
  WriteLock lock(lockPath(), path_, dn.text());
  refresh();
  try {
    if (dn.empty()) throw CFG_ERROR(34, 1011, "Missing RDN attribute: the empty DN names no entry");
    auto entry = std::make_unique<LDIF_Entry>("dn", dn);
    for (LDAPMod** m = mods; m != nullptr && *m != nullptr; ++m) {
      if (!hasValues(*m)) continue;
      if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) throw binaryValuesError((*m)->mod_type);
      entry->addAttribute(attributeFrom(*m));
    }
    // The change is made in place; a failure reads the tree back from the file, which the
    // failed change left as it was (the lock is still held, so it is what was loaded).
    try {
      root_->insert(std::move(entry));
      save(*root_);
    } catch (...) {
      restoreFromFile();
      throw;
    }
  } catch (LDIF_Exception& e) {
    // The details are added to the error itself: a wrapped copy would print it twice.
    e.defaultEntry(dn.text()).defaultConfigFile(path_);
    throw;
  }
}

void LDIF_File::modify(const LDIF_DN& dn, LDAPMod** mods) {
  WriteLock lock(lockPath(), path_, dn.text());
  refresh();
  try {
    if (dn.empty()) throw CFG_ERROR(34, 1011, "Missing RDN attribute: the empty DN names no entry");
    if (mods == nullptr || mods[0] == nullptr) {
      save(*root_);
      return;
    }
    LDIF_Entry* entry = root_->find(dn);
    if (entry == nullptr) throw CFG_ERROR(32, 32, "Entry not found");
    AttributeList changed = entry->attributes();
    for (LDAPMod** m = mods; *m != nullptr; ++m) applyModification(changed, *m);
    std::swap(entry->attributes(), changed);
    try {
      save(*root_);
    } catch (...) {
      std::swap(entry->attributes(), changed);
      throw;
    }
  } catch (LDIF_Exception& e) {
    // The details are added to the error itself: a wrapped copy would print it twice.
    e.defaultEntry(dn.text()).defaultConfigFile(path_);
    throw;
  }
}

void LDIF_File::erase(const LDIF_DN& dn, bool deleteNonLeaves) {
  WriteLock lock(lockPath(), path_, dn.text());
  refresh();
  try {
    if (dn.empty()) throw CFG_ERROR(34, 1011, "Missing RDN attribute: the empty DN names no entry");
    LDIF_DN above = dn.parent();
    LDIF_Entry* ancestor = nullptr;
    while (!above.empty() && (ancestor = root_->find(above)) == nullptr) above = above.parent();
    if (ancestor == nullptr) ancestor = root_.get();
    LDIF_DN relative = dn.relativeTo(above);
    const auto& children = ancestor->children();
    auto it = std::find_if(
        children.begin(), children.end(),
        [&](const std::unique_ptr<LDIF_Entry>& c) { return c->relativeDn() == relative; });
    if (it == children.end()) throw CFG_ERROR(32, 32, "Entry not found");
    if (!(*it)->children().empty() && !deleteNonLeaves) {
      throw CFG_ERROR(66, 66, "Use CFG_OPT_DELETE_NON_LEAVES to enable subtree delete");
    }
    std::size_t index = static_cast<std::size_t>(it - children.begin());
    std::unique_ptr<LDIF_Entry> removed = ancestor->takeChild(index);
    try {
      save(*root_);
    } catch (...) {
      ancestor->putChild(index, std::move(removed));
      throw;
    }
  } catch (LDIF_Exception& e) {
    // The details are added to the error itself: a wrapped copy would print it twice.
    e.defaultEntry(dn.text()).defaultConfigFile(path_);
    throw;
  }
}

// ---- tree view ---------------------------------------------------------------------------

namespace {

struct TreeDrawer {
  bool graphic;
  std::string out;
  std::set<std::string> undefined;

  void collectMissing(const LDIF_Entry& entry) {
    // The ancestors between the entry and its tree parent are not in the file.
    LDIF_DN d = entry.dn().parent();
    for (std::size_t i = 1; i < entry.relativeDn().size(); ++i) {
      undefined.insert(d.text());
      d = d.parent();
    }
  }

  void children(const LDIF_Entry& entry, const std::string& prefix) {
    const auto& kids = entry.children();
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const LDIF_Entry& child = *kids[i];
      bool last = i + 1 == kids.size();
      if (!graphic) out += prefix + "    |\n";
      out += prefix + "    ";
      if (graphic) {
        out += last ? '\xC0' : '\xC3';
        out += '\xC4';
        out += ' ';
      } else {
        out += "+- ";
      }
      out += child.relativeDn().text();
      if (child.relativeDn().size() > 1) {
        out += " *";
        collectMissing(child);
      }
      out += '\n';
      std::string next = prefix + (last ? "     " : (graphic ? "    \xB3" : "    |"));
      children(child, next);
    }
  }
};

}  // namespace

std::string LDIF_File::treeView(bool graphic) const {
  TreeDrawer drawer{graphic, {}, {}};
  for (const auto& suffix : root_->children()) {
    drawer.out += '\n';
    drawer.out += graphic ? "\xC4 " : "- ";
    drawer.out += suffix->relativeDn().text();
    drawer.out += " (suffix)\n";
    drawer.children(*suffix, "");
  }
  if (!drawer.undefined.empty()) {
    drawer.out += "\n* the following entries are undefined:\n";
    for (const auto& dn : drawer.undefined) drawer.out += dn + "\n";
  }
  return drawer.out;
}

}  // namespace confkit
