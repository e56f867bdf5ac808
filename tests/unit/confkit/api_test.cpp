// confkit through its C interface: binding, options, search and walking, changes, errors,
// and the file on disk (golden output, failed changes, concurrent writers, killed
// writers, a full disk).
#include <confkit.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stashutil.h"

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of the helper.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of its statement, so the text is on disk before chmod
// runs. chmod sets the exact mode, which creation alone would leave to the umask.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0640) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Fixtures are found from the source folder compiled in, so the tests do not depend on the current
// directory.
std::string sourcePath(const std::string& relative) {
  return std::string(CONFKIT_SOURCE_DIR) + "/" + relative;
}

// Runs body with standard error written to the file out.
template <typename Body>
void captureStderr(const std::string& out, Body body) {
  // The stream is flushed on both sides of the switch: before, so that earlier text does not land
  // in the file, and after the body, so that its text does not escape to the restored descriptor.
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(fd);
  ::close(saved);
}

// Lets a handle close itself at the end of its scope, also when an ASSERT leaves the test early.
// unique_ptr does not call the deleter for a null pointer.
struct HandleDeleter {
  void operator()(_CFG* h) const { cfg_unbind(h); }
};
using Handle = std::unique_ptr<_CFG, HandleDeleter>;

// Frees the chain from its first node, which releases every entry in it. Entries reached through
// cfg_next_entry must not be used after that.
struct ChainDeleter {
  void operator()(_CFGMessage* m) const { cfg_msgfree(m); }
};
using Chain = std::unique_ptr<_CFGMessage, ChainDeleter>;

// Gives a handle that knows its file but is not bound yet. The file is not needed at this point:
// tests use the function with names that do not exist and see the error at the bind.
Handle makeHandle(const std::string& path) {
  Handle h(cfg_init(nullptr, 0));
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_CONFIG_FILE, path.c_str()), 0);
  return h;
}

// In a forked child: a handle bound anonymously to path, or the child ends with 2.
_CFG* childHandle(const std::string& path) {
  // A plain pointer is enough here, since the children leave through _exit or are killed and no
  // destructor would run. Status 2 is kept for a failed bind, so the parent can tell it from the
  // outcomes it tests.
  _CFG* h = cfg_init(nullptr, 0);
  cfg_set_option(h, CFG_OPT_CONFIG_FILE, path.c_str());
  if (cfg_bind_s(h, nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0) ::_exit(2);
  return h;
}

// One modification with string values.
struct Mod {
  // The C structure at the end points into the members before it, so the object has to outlive the
  // call and must not be copied: a copy's mod would still point into the original. The helpers
  // below take it by pointer for that reason.
  std::vector<std::string> texts;
  std::vector<char*> values;
  std::string type;
  LDAPMod mod{};
  Mod(int op, std::string name, std::vector<std::string> vals) : texts(std::move(vals)),
                                                                 type(std::move(name)) {
    // The pointers are taken after texts has its final size. Growing the vector later would move
    // the strings and leave the pointers dangling.
    for (auto& t : texts) values.push_back(t.data());
    values.push_back(nullptr);
    mod.mod_op = op;
    mod.mod_type = type.data();
    // No values means a null pointer and not an array holding just the terminator. The tests use
    // this to remove a whole attribute, by a delete or by a replace without values.
    mod.mod_values = texts.empty() ? nullptr : values.data();
  }
};

// Turns the modifications into the null-terminated array the C interface takes. They travel in one
// call, so they succeed or fail together.
int modify(_CFG* h, const char* dn, std::vector<Mod*> mods) {
  std::vector<LDAPMod*> list;
  for (Mod* m : mods) list.push_back(&m->mod);
  list.push_back(nullptr);
  return cfg_modify_s(h, dn, list.data());
}

// Same shape as modify, but the target need not exist: the entry is created, or merged into if it
// is already there.
int add(_CFG* h, const char* dn, std::vector<Mod*> mods) {
  std::vector<LDAPMod*> list;
  for (Mod* m : mods) list.push_back(&m->mod);
  list.push_back(nullptr);
  return cfg_add_s(h, dn, list.data());
}

// The values of one attribute of the entry at dn, or nullopt-like empty with found false.
std::vector<std::string> valuesOf(_CFG* h, const char* dn, const char* attribute,
                                  bool* found = nullptr) {
  _CFGMessage* raw = nullptr;
  std::vector<std::string> out;
  int rc = cfg_search_s(h, dn, CFG_SCOPE_BASE, "", nullptr, 0, &raw);
  // The chain is owned from here on, ahead of the early return, so it is freed on every path.
  Chain chain(raw);
  if (found != nullptr) *found = false;
  if (rc != 0 || raw == nullptr) return out;
  char** values = cfg_get_values(h, cfg_first_entry(h, raw), attribute);
  // An empty result alone is ambiguous: the search may have failed, or the attribute may be
  // missing. This flag is true only if the library returned a value array for the attribute.
  if (found != nullptr) *found = values != nullptr;
  for (int i = 0; i < cfg_count_values(values); ++i) out.push_back(values[i]);
  cfg_value_free(values);
  return out;
}

std::vector<std::string> dnsOf(_CFG* h, _CFGMessage* chain) {
  std::vector<std::string> out;
  for (_CFGMessage* e = cfg_first_entry(h, chain); e != nullptr; e = cfg_next_entry(h, e)) {
    // Each DN is handed over as memory of the library's and has to go back through cfg_memfree
    // once copied.
    char* dn = cfg_get_dn(h, e);
    out.push_back(dn);
    cfg_memfree(dn);
  }
  return out;
}

// The starting file of most tests, built to cover several cases at once: two suffixes, an
// attribute with two values, a password in its encoded form, comments at both ends, and cn=Bare,
// which has no objectclass and so drops out of searches that filter on it.
const char kSmall[] =
    "charset: ISO-8859-1\n"
    "version: 1\n"
    "\n"
    "# the top entry\n"
    "dn: cn=Configuration\n"
    "cn: Configuration\n"
    "objectclass: top\n"
    "zorvex-slapdAdminDN: cn=Root, o=Example\n"
    "zorvex-slapdAdminPW: >Ws0b3IxEr0UmlZQ=<\n"
    "zorvex-slapdPort: 389\n"
    "zorvex-slapdReferral: ldap://a.example\n"
    "zorvex-slapdReferral: ldap://b.example\n"
    "\n"
    "dn: cn=Front End, cn=Configuration\n"
    "objectclass: top\n"
    "zorvex-slapdSetenv: QUARNCODEPAGE=1208\n"
    "\n"
    "dn: cn=Bare, cn=Configuration\n"
    "cn: Bare\n"
    "\n"
    "dn: o=Other\n"
    "objectclass: organization\n"
    "\n"
    "# end\n";

class ConfkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/confkit-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/slapd32.conf";
    writeFile(path_, kSmall);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Without arguments the bind is anonymous. A failed bind is recorded with the library's own
  // description but does not stop the test, since EXPECT returns normally.
  Handle bound(const char* dn = nullptr, const char* pw = nullptr) {
    Handle h = makeHandle(path_);
    EXPECT_EQ(cfg_bind_s(h.get(), dn, pw, LDAP_AUTH_SIMPLE), 0) << cfg_dump_exception(h.get());
    return h;
  }
  std::string dir_;
  std::string path_;
};

// ---- binding -----------------------------------------------------------------------------

TEST_F(ConfkitTest, BindTable) {
  // One character over the limit of 46, so the bind must refuse the length before it compares
  // anything: result 21 with detail 1018, not 49.
  const std::string longPw(47, 'p');
  struct Case {
    const char* intent;
    const char* dn;
    const char* pw;
    int method;
    int rc;
    int ext;
  } cases[] = {
      {"anonymous", nullptr, nullptr, 128, 0, 0},
      {"empty DN and password", "", "", 128, 49, 49},
      {"administrator", "cn=Root, o=Example", "secret", 128, 0, 0},
      {"DN in other case and spacing", "CN=root,O=EXAMPLE", "secret", 128, 0, 0},
      {"password differing in case", "cn=Root, o=Example", "Secret", 128, 49, 49},
      {"other DN", "cn=Other", "secret", 128, 49, 49},
      {"DN without password", "cn=Root, o=Example", nullptr, 128, 49, 49},
      {"password without DN", nullptr, "secret", 128, 49, 49},
      {"empty password", "cn=Root, o=Example", "", 128, 49, 49},
      {"the stored encoded text is not the password", "cn=Root, o=Example", ">Ws0b3IxEr0UmlZQ=<",
       128, 49, 49},
      {"method other than simple", nullptr, nullptr, 0, 86, 86},
      {"DN that is not a DN", "cn=a,,o=b", "secret", 128, 34, 1012},
      {"password longer than 46", "cn=Root, o=Example", longPw.c_str(), 128, 21, 1018},
  };
  // Each row gets its own handle, so an error left by one row cannot satisfy the next. The method
  // 128 in the table is LDAP_AUTH_SIMPLE. Two null pointers bind anonymously, whereas two empty
  // strings count as credentials and fail with 49.
  for (const auto& c : cases) {
    Handle h = makeHandle(path_);
    EXPECT_EQ(cfg_bind_s(h.get(), c.dn, c.pw, c.method), c.rc) << c.intent;
    EXPECT_EQ(cfg_get_errno(h.get()), c.rc) << c.intent;
    EXPECT_EQ(cfg_get_exterror(h.get()), c.ext) << c.intent;
  }
}

TEST_F(ConfkitTest, BindRefusesAdministratorSettingsWithoutValues) {
  struct Case {
    const char* intent;
    std::string config;
    int rc;
  } cases[] = {
      {"no objectclass on cn=Configuration",
       "dn: cn=Configuration\nzorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: secret\n", 49},
      {"administrator DN without a value",
       "dn: cn=Configuration\nobjectclass: top\nzorvex-slapdAdminDN:\n"
       "zorvex-slapdAdminPW: secret\n",
       49},
      {"no administrator password",
       "dn: cn=Configuration\nobjectclass: top\nzorvex-slapdAdminDN: cn=root\n", 49},
      {"no cn=Configuration", "dn: o=x\nobjectclass: top\n", 32},
      {"both present", "dn: cn=Configuration\nobjectclass: top\nzorvex-slapdAdminDN: cn=root\n"
       "zorvex-slapdAdminPW: secret\n", 0},
  };
  for (const auto& c : cases) {
    // The bind loads the file, so a new handle per case is what brings each new text into play. A
    // missing entry gives 32; an entry lacking its objectclass, name or password gives 49, as a
    // wrong password does.
    writeFile(path_, c.config);
    Handle h = makeHandle(path_);
    EXPECT_EQ(cfg_bind_s(h.get(), "cn=root", "secret", LDAP_AUTH_SIMPLE), c.rc) << c.intent;
  }
}

TEST_F(ConfkitTest, MethodErrorOpensNothingAndFailedRebindKeepsTheFile) {
  Handle h = makeHandle(dir_ + "/missing.conf");
  // The file is missing, yet the answer is 86 and not 91: the method is checked before the file is
  // opened. The second call passes that check and then reports the missing file.
  EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, 0), 86);
  EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), 91);
  EXPECT_EQ(cfg_get_exterror(h.get()), 1003);

  Handle g = bound();
  // A wrong password on a handle that is already bound must not drop what it has loaded; the
  // search after it still answers.
  EXPECT_EQ(cfg_bind_s(g.get(), "cn=Root, o=Example", "wrong", LDAP_AUTH_SIMPLE), 49);
  EXPECT_EQ(valuesOf(g.get(), "cn=Configuration", "zorvex-slapdPort"),
            std::vector<std::string>{"389"});
}

// ---- options ---------------------------------------------------------------------------------

TEST_F(ConfkitTest, Options) {
  Handle h(cfg_init("host", 389));
  int on = -1;
  // The defaults of a new handle: options 1000 and 1003 are on, the other three off.
  const int expected[][2] = {{1000, 1}, {1001, 0}, {1002, 0}, {1003, 1}, {1004, 0}};
  for (const auto& e : expected) {
    EXPECT_EQ(cfg_get_option(h.get(), e[0], &on), 0);
    EXPECT_EQ(on, e[1]) << e[0];
  }
  // Starts as a pointer that is not null, so finding null afterwards proves that the call wrote to
  // it.
  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(cfg_get_option(h.get(), CFG_OPT_CONFIG_FILE, &name), 0);
  EXPECT_EQ(name, nullptr);

  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_CONFIG_FILE, path_.c_str()), 0);
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_CONFIG_FILE, ""), 21);  // keeps the old name
  // 261 characters are refused with 21 like the empty name, and the read below shows that neither
  // attempt replaced the earlier name.
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_CONFIG_FILE, std::string(261, 'x').c_str()), 21);
  EXPECT_EQ(cfg_get_option(h.get(), CFG_OPT_CONFIG_FILE, &name), 0);
  EXPECT_EQ(std::string(name), path_);
  cfg_memfree(name);

  // A number that is not one of the known options is accepted on set and on get alike, without an
  // error.
  EXPECT_EQ(cfg_set_option(h.get(), 4711, CFG_OPT_ON), 0);
  EXPECT_EQ(cfg_get_option(h.get(), 4711, &on), 0);
  EXPECT_EQ(cfg_set_option(nullptr, 1000, CFG_OPT_ON), 89);
  EXPECT_EQ(cfg_get_option(h.get(), 1000, nullptr), 89);

  // 1002 and 1003 are process-wide; a new handle sets them back.
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_ERROR_LOCATION, CFG_OPT_ON), 0);
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_ERROR_CAUSE, CFG_OPT_OFF), 0);
  // Creating this handle is the step under test: the options set through h fall back to their
  // defaults, though h itself was not touched.
  Handle second(cfg_init(nullptr, 0));
  EXPECT_EQ(cfg_get_option(h.get(), CFG_OPT_ERROR_LOCATION, &on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(cfg_get_option(h.get(), CFG_OPT_ERROR_CAUSE, &on), 0);
  EXPECT_EQ(on, 1);
}

TEST_F(ConfkitTest, WithoutAFileNameTheBindUsesTheHomesFile) {
  ASSERT_EQ(::mkdir((dir_ + "/etc").c_str(), 0755), 0);
  writeFile(dir_ + "/etc/slapd32.conf", kSmall);
  ::setenv("LDAPHOME", dir_.c_str(), 1);
  EXPECT_EQ(std::string(getInstallPath()), dir_);
  EXPECT_EQ(std::string(getDefaultConfigFilename()), dir_ + "/etc/slapd32.conf");
  Handle h = makeHandle(path_);
  // A null name withdraws the one makeHandle set, so the bind falls back to the home's file. This
  // differs from an empty name, which is refused and changes nothing.
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_CONFIG_FILE, nullptr), 0);
  EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), 0);
  EXPECT_EQ(std::string(cfg_get_file_name(h.get())), dir_ + "/etc/slapd32.conf");
  ::setenv("LDAPHOME", (std::string(300, 'x')).c_str(), 1);  // too long for the buffer
  // A home of 300 characters yields null from both functions and not a shortened path, so callers
  // have to check before building a string from the result.
  EXPECT_EQ(getInstallPath(), nullptr);
  EXPECT_EQ(getDefaultConfigFilename(), nullptr);
  ::unsetenv("LDAPHOME");
}

TEST_F(ConfkitTest, NullAndUnboundHandles) {
  // Result 89 covers each kind of misuse here: no handle, a handle that was never bound, and a
  // bound handle without a place for the result.
  _CFGMessage* chain = nullptr;
  EXPECT_EQ(cfg_search_s(nullptr, "", 2, nullptr, nullptr, 0, &chain), 89);
  EXPECT_EQ(cfg_unbind(nullptr), 89);
  EXPECT_EQ(cfg_reset(nullptr), 89);
  EXPECT_EQ(cfg_get_errno(nullptr), 89);
  EXPECT_EQ(cfg_get_exterror(nullptr), 89);
  EXPECT_EQ(cfg_count_entries(nullptr, nullptr), 89);
  EXPECT_EQ(cfg_count_attributes(nullptr, nullptr), 89);
  Handle h = makeHandle(path_);
  EXPECT_EQ(cfg_search_s(h.get(), "", 2, nullptr, nullptr, 0, &chain), 89);
  EXPECT_EQ(cfg_delete_s(h.get(), "cn=Bare, cn=Configuration"), 89);
  // The tree view returns text, so an unbound handle is answered with null where the other calls
  // give 89.
  EXPECT_EQ(cfg_tree_view(h.get(), 0), nullptr);
  Handle b = bound();
  EXPECT_EQ(cfg_search_s(b.get(), "", 2, nullptr, nullptr, 0, nullptr), 89);
}

// ---- search and walking ------------------------------------------------------------------------

TEST_F(ConfkitTest, SearchScopesAndFilters) {
  Handle h = bound();
  // Scopes 0, 1 and 2 are base, one level and subtree. Integer values are compared by number, so
  // "+389" finds 389, and the escape \3d stands for an equals sign inside a filter value. A null
  // filter acts like objectclass=* here: cn=Bare is absent from that row's result.
  struct Case {
    const char* intent;
    const char* base;
    int scope;
    const char* filter;
    std::vector<std::string> dns;
  } cases[] = {
      {"base entry with objectclass", "cn=Configuration", 0, "objectclass=*",
       {"cn=Configuration"}},
      {"base entry without objectclass", "cn=Bare, cn=Configuration", 0, "objectclass=*", {}},
      {"subtree of the root, parents first", "", 2, nullptr,
       {"cn=Configuration", "cn=Front End, cn=Configuration", "o=Other"}},
      {"one level below the root: the suffixes", "", 1, "objectclass", {"cn=Configuration",
                                                                          "o=Other"}},
      {"equality filter, any case", "", 2, "objectClass=ORGANIZATION", {"o=Other"}},
      {"presence of another attribute", "", 2, "cn", {"cn=Configuration",
                                                      "cn=Bare, cn=Configuration"}},
      {"parenthesised filter matches nothing", "", 2, "(objectclass=*)", {}},
      {"integer equality", "", 2, "zorvex-slapdPort=+389", {"cn=Configuration"}},
      {"escaped filter value", "", 2, "zorvex-slapdSetenv=QUARNCODEPAGE\\3d1208",
       {"cn=Front End, cn=Configuration"}},
  };
  for (const auto& c : cases) {
    _CFGMessage* raw = nullptr;
    // A search that matches nothing still succeeds: the result is 0 and the chain has no entries.
    // Error 32 is kept for a base that does not exist.
    ASSERT_EQ(cfg_search_s(h.get(), c.base, c.scope, c.filter, nullptr, 0, &raw), 0) << c.intent;
    Chain chain(raw);
    EXPECT_EQ(dnsOf(h.get(), raw), c.dns) << c.intent;
    EXPECT_EQ(cfg_count_entries(h.get(), raw), static_cast<int>(c.dns.size())) << c.intent;
  }

  _CFGMessage* raw = nullptr;
  EXPECT_EQ(cfg_search_s(h.get(), "cn=Nowhere", 0, nullptr, nullptr, 0, &raw), 32);
  // The failed search leaves the DN it looked for in the handle, where callers can fetch it for
  // their message.
  EXPECT_EQ(std::string(cfg_get_entry(h.get())), "cn=Nowhere");
  EXPECT_EQ(cfg_search_s(h.get(), "cn=a,,b", 0, nullptr, nullptr, 0, &raw), 34);
  // The filter value is checked against the attribute's type, so text given for an integer
  // attribute is an error and not an empty result.
  EXPECT_EQ(cfg_search_s(h.get(), "", 2, "zorvex-slapdPort=abc", nullptr, 0, &raw), 21);
  EXPECT_EQ(cfg_get_exterror(h.get()), 1016);
  // None of the three failed searches stored a chain, so there is nothing to free after an error.
  EXPECT_EQ(raw, nullptr);
}

// A large file changed by another writer is read again in full each time, and the tree it
// replaces goes without disturbing the handle.
TEST_F(ConfkitTest, ALargeFileChangedElsewhereIsReadAgain) {
  std::string base = readFile(path_);
  for (int i = 0; i < 4000; ++i) {
    base += "dn: cn=n" + std::to_string(i) + ", cn=Configuration\ncn: n" + std::to_string(i) +
            "\nobjectclass: top\ndescription: padding padding padding padding padding\n\n";
  }
  ASSERT_GT(base.size(), 300000u);
  writeFile(path_, base);
  // This handle stays open through every round and is never bound again, so each new value it sees
  // must come from reading the changed file by itself.
  Handle reader = bound();
  for (int round = 0; round < 4; ++round) {
    Handle writer = bound();
    std::string port = std::to_string(2000 + round);
    char* values[] = {port.data(), nullptr};
    // The inner braces fill the union of string and binary values; its first member is the string
    // array.
    LDAPMod mod = {LDAP_MOD_REPLACE, const_cast<char*>("zorvex-slapdPort"), {values}};
    LDAPMod* mods[] = {&mod, nullptr};
    ASSERT_EQ(cfg_modify_s(writer.get(), "cn=Configuration", mods), 0);
    EXPECT_EQ(valuesOf(reader.get(), "cn=Configuration", "zorvex-slapdPort"),
              std::vector<std::string>{port});
    // The last entry added sits at the far end of the file, which shows that the tree was rebuilt
    // to its end and not just past the changed line.
    EXPECT_EQ(valuesOf(reader.get(), "cn=n3999, cn=Configuration", "cn"),
              std::vector<std::string>{"n3999"});
  }
}

// A chain stays whole until its first node is freed; freeing a node inside it first (its
// memory goes with the chain) and a chain far larger than one block both end cleanly.
TEST_F(ConfkitTest, ChainsOfAnySizeAreFreedWhole) {
  std::string text = readFile(path_);
  for (int i = 0; i < 3000; ++i) {
    text += "dn: cn=n" + std::to_string(i) + ", cn=Configuration\ncn: n" + std::to_string(i) +
            "\nobjectclass: top\nzorvex-slapdDbUserPW: pw" + std::to_string(i) + "\n\n";
  }
  writeFile(path_, text);
  Handle h = bound();
  _CFGMessage* chain = nullptr;
  ASSERT_EQ(cfg_search_s(h.get(), "cn=Configuration", 2, "objectclass=*", nullptr, 0, &chain), 0);
  // The search finds 3002 entries: the 3000 generated ones, cn=Configuration itself and cn=Front
  // End. cn=Bare has no objectclass and is not counted.
  ASSERT_GT(cfg_count_entries(h.get(), chain), 3000);
  _CFGMessage* last = chain;
  while (cfg_next_entry(h.get(), last) != nullptr) last = cfg_next_entry(h.get(), last);
  EXPECT_EQ(valuesOf(h.get(), "cn=n2999, cn=Configuration", "zorvex-slapdDbUserPW"),
            std::vector<std::string>{"pw2999"});
  _CFGMessage* second = cfg_next_entry(h.get(), chain);
  // Freeing an inner node reports success and must leave the chain intact, because the first node
  // is passed to the same function right after.
  EXPECT_EQ(cfg_msgfree(second), 0);
  EXPECT_EQ(cfg_msgfree(chain), 0);
  EXPECT_EQ(cfg_msgfree(nullptr), 0);
}

TEST_F(ConfkitTest, WalkingAttributesAndValues) {
  Handle h = bound();
  // The request uses other letter case, another order and a name the entry does not have. The
  // result carries the file's spelling, does not follow the order of the request, and passes over
  // the missing name without an error.
  char* attrs[] = {const_cast<char*>("ZORVEX-SLAPDPORT"), const_cast<char*>("missing"),
                   const_cast<char*>("zorvex-slapdAdminPW"),
                   const_cast<char*>("zorvex-slapdReferral"), nullptr};
  _CFGMessage* raw = nullptr;
  ASSERT_EQ(cfg_search_s(h.get(), "cn=Configuration", 0, nullptr, attrs, 0, &raw), 0);
  Chain chain(raw);
  _CFGMessage* e = cfg_first_entry(h.get(), raw);
  EXPECT_EQ(cfg_count_attributes(h.get(), e), 3);
  std::vector<std::string> names;
  CFGAttributeCursor* cursor = nullptr;
  for (char* a = cfg_first_attribute(h.get(), e, &cursor); a != nullptr;
       a = cfg_next_attribute(h.get(), e, cursor)) {
    // Each name is separate memory and is released inside the loop; the cursor is freed on its own
    // afterwards, also once the walk has reached its end.
    names.push_back(a);
    cfg_memfree(a);
  }
  EXPECT_EQ(cfg_next_attribute(h.get(), e, cursor), nullptr);  // stays at its end
  cfg_ber_free(cursor);
  EXPECT_EQ(names, (std::vector<std::string>{"zorvex-slapdAdminPW", "zorvex-slapdPort",
                                             "zorvex-slapdReferral"}));
  // An anonymous handle gets passwords decoded.
  EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", "zorvex-slapdAdminPW"),
            std::vector<std::string>{"secret"});
  char** values = cfg_get_values(h.get(), e, "zorvex-slapdreferral");
  EXPECT_EQ(cfg_count_values(values), 2);
  cfg_value_free(values);
  // Null has two meanings that only the error number tells apart: 16 when the entry lacks the
  // attribute, 89 when the call itself was wrong, as with the null entry below.
  EXPECT_EQ(cfg_get_values(h.get(), e, "description"), nullptr);
  EXPECT_EQ(cfg_get_errno(h.get()), 16);
  EXPECT_EQ(cfg_get_values(h.get(), nullptr, "cn"), nullptr);
  EXPECT_EQ(cfg_get_errno(h.get()), 89);
  EXPECT_EQ(cfg_get_dn(h.get(), nullptr), nullptr);
  EXPECT_EQ(cfg_first_attribute(h.get(), e, nullptr), nullptr);
  EXPECT_EQ(cfg_count_values(nullptr), 0);

  // An entry node without attributes: null, result 0, and a cursor still to free.
  char* none[] = {const_cast<char*>("nothing"), nullptr};
  _CFGMessage* bare = nullptr;
  ASSERT_EQ(cfg_search_s(h.get(), "cn=Configuration", 0, nullptr, none, 0, &bare), 0);
  Chain bareChain(bare);
  // Reset first, so that the check for a cursor below cannot pass on the pointer left from the
  // earlier walk.
  cursor = nullptr;
  EXPECT_EQ(cfg_first_attribute(h.get(), bare, &cursor), nullptr);
  // Null together with error 0 means the walk has ended, not failed. A loop over attributes has to
  // look at the error number to tell the two apart.
  EXPECT_EQ(cfg_get_errno(h.get()), 0);
  EXPECT_NE(cursor, nullptr);
  cfg_ber_free(cursor);
  EXPECT_EQ(cfg_msgfree(nullptr), 0);
}

TEST_F(ConfkitTest, AnotherHandlesChangeIsSeenAtOnce) {
  Handle reader = bound();
  Handle writer = bound();
  // The ports from 1000 to 1009 all have four digits, so the file keeps its length too. Neither
  // its size nor a time stamp in whole seconds could reveal these changes.
  for (int port = 1000; port < 1010; ++port) {  // many changes within one second
    Mod m(LDAP_MOD_REPLACE, "zorvex-slapdPort", {std::to_string(port)});
    ASSERT_EQ(modify(writer.get(), "cn=Configuration", {&m}), 0);
    EXPECT_EQ(valuesOf(reader.get(), "cn=Configuration", "zorvex-slapdPort"),
              std::vector<std::string>{std::to_string(port)});
  }
}

// ---- changes ---------------------------------------------------------------------------------

TEST_F(ConfkitTest, ModifyTable) {
  struct Case {
    const char* intent;
    int op;
    const char* type;
    std::vector<std::string> values;
    int rc;
    int ext;
    const char* attribute;  // checked afterwards
    std::vector<std::string> after;
  } cases[] = {
      {"port out of range", LDAP_MOD_REPLACE, "zorvex-slapdPort", {"65536"}, 21, 1015,
       "zorvex-slapdPort", {"389"}},
      {"replace keeps normal form", LDAP_MOD_REPLACE, "zorvex-slapdPort", {"+0636"}, 0, 0,
       "zorvex-slapdPort", {"636"}},
      {"replace without values removes", LDAP_MOD_REPLACE, "zorvex-slapdPort", {}, 0, 0,
       "zorvex-slapdPort", {}},
      {"replace of an absent attribute adds", LDAP_MOD_REPLACE, "zorvex-slapdSizeLimit",
       {"500"}, 0, 0, "zorvex-slapdSizeLimit", {"500"}},
      {"delete one of two values", LDAP_MOD_DELETE, "zorvex-slapdReferral",
       {"LDAP://A.EXAMPLE"}, 0, 0, "zorvex-slapdReferral", {"ldap://b.example"}},
      {"delete of a value not held", LDAP_MOD_DELETE, "zorvex-slapdReferral", {"ldap://c"}, 0,
       0, "zorvex-slapdReferral", {"ldap://b.example"}},
      {"delete of the last value removes", LDAP_MOD_DELETE, "zorvex-slapdReferral",
       {"ldap://b.example"}, 0, 0, "zorvex-slapdReferral", {}},
      {"delete of a missing attribute", LDAP_MOD_DELETE, "zorvex-slapdReferral", {}, 16, 16,
       "zorvex-slapdReferral", {}},
      {"add joins values, duplicates dropped", LDAP_MOD_ADD, "objectclass",
       {"TOP", "zorvex-slapdTop"}, 0, 0, "objectclass", {"top", "zorvex-slapdTop"}},
      {"binary values refused", LDAP_MOD_ADD | LDAP_MOD_BVALUES, "description", {"x"}, 80, 1000,
       "description", {}},
      {"binary flag without values", LDAP_MOD_ADD | LDAP_MOD_BVALUES, "description", {}, 0, 0,
       "description", {}},
      {"unknown operation", 3, "description", {"x"}, 89, 1010, "description", {}},
      {"a value with a line break", LDAP_MOD_ADD, "description", {"a\nb"}, 21, 1005,
       "description", {}},
      {"a value beginning with a colon", LDAP_MOD_ADD, "description", {":x"}, 21, 1005,
       "description", {}},
      {"a value beginning with a space", LDAP_MOD_ADD, "description", {" x"}, 21, 1005,
       "description", {}},
      {"attribute named dn", LDAP_MOD_ADD, "DN", {"cn=x"}, 21, 1005, "dn", {}},
      {"attribute name with a space", LDAP_MOD_ADD, "a b", {"x"}, 21, 1005, "a b", {}},
  };
  // One handle serves the whole table, so the rows also show that a refused change does not hinder
  // the next one. A row expecting 0 finds no error left over from the row before.
  Handle h = bound();
  for (const auto& c : cases) {
    std::string before = readFile(path_);
    Mod m(c.op, c.type, c.values);
    EXPECT_EQ(modify(h.get(), "cn=Configuration", {&m}), c.rc) << c.intent;
    EXPECT_EQ(cfg_get_exterror(h.get()), c.ext == 0 ? 0 : c.ext) << c.intent;
    // The file has to be the same byte for byte after a refusal, which rules out even a save that
    // would only rewrite it in another layout.
    if (c.rc != 0) {
      EXPECT_EQ(readFile(path_), before) << c.intent << ": file changed";
    }
    EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", c.attribute), c.after) << c.intent;
  }
  Mod m(3, "description", {"x"});
  modify(h.get(), "cn=Configuration", {&m});
  EXPECT_STREQ(std::strstr(cfg_dump_exception(h.get()), "Unknown mod_op: 3") != nullptr ? "found"
                                                                                          : "no",
               "found");
  // The modification still carries the unknown operation 3, yet the answers are 32 and 34. The
  // target entry is therefore settled before the operations are looked at.
  EXPECT_EQ(modify(h.get(), "cn=Nowhere", {&m}), 32);
  EXPECT_EQ(modify(h.get(), "", {&m}), 34);
}

TEST_F(ConfkitTest, AFailedChangeLeavesTreeAndFileAsTheyWere) {
  Handle h = bound();
  std::string before = readFile(path_);
  Mod good(LDAP_MOD_ADD, "description", {"added first"});
  Mod bad(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"99999"});
  // The valid half comes first on purpose: it is the part that could already be in the tree when
  // the second one fails.
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&good, &bad}), 21);
  EXPECT_EQ(readFile(path_), before);
  // Starts as true, so the expectation below depends on valuesOf clearing it.
  bool found = true;
  valuesOf(h.get(), "cn=Configuration", "description", &found);
  EXPECT_FALSE(found);
  // The next successful change does not carry the failed one's first half.
  Mod port(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"390"});
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&port}), 0);
  EXPECT_EQ(readFile(path_).find("added first"), std::string::npos);

  // A save that cannot happen (read-only file or directory) changes nothing either.
  if (::geteuid() != 0) {
    ::chmod(path_.c_str(), 0444);
    Mod locked(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"392"});
    // The file itself is read-only while its folder can be written to, so replacing it by a rename
    // would be possible; the change is refused with 50 all the same.
    EXPECT_EQ(modify(h.get(), "cn=Configuration", {&locked}), 50);
    ::chmod(path_.c_str(), 0640);
    ::chmod(dir_.c_str(), 0555);
    Mod again(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"391"});
    // With the folder read-only the save cannot create anything next to the file. Only failure is
    // demanded here, not a particular number.
    EXPECT_NE(modify(h.get(), "cn=Configuration", {&again}), 0);
    ::chmod(dir_.c_str(), 0755);
    EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", "zorvex-slapdPort"),
              std::vector<std::string>{"390"});
  }
}

TEST_F(ConfkitTest, AddAndDelete) {
  Handle h = bound();
  Mod cn(LDAP_MOD_ADD, "cn", {"New"});
  Mod oc(LDAP_MOD_ADD, "objectclass", {"top"});
  ASSERT_EQ(add(h.get(), "cn=New, cn=Configuration", {&cn, &oc}), 0);
  _CFGMessage* raw = nullptr;
  // A search of one level returns the base entry along with its children. cn=Front End is missing
  // from the result since it has no cn attribute for the filter to find.
  ASSERT_EQ(cfg_search_s(h.get(), "cn=Configuration", 1, "cn", nullptr, 0, &raw), 0);
  Chain chain(raw);
  EXPECT_EQ(dnsOf(h.get(), raw),
            (std::vector<std::string>{"cn=Configuration", "cn=Bare, cn=Configuration",
                                      "cn=New, cn=Configuration"}));

  // Adding an existing entry merges into it.
  Mod more(LDAP_MOD_ADD, "description", {"merged"});
  // The DN is written in another case and without a space and still names the same entry, so no
  // second one appears beside it.
  EXPECT_EQ(add(h.get(), "CN=new,cn=configuration", {&more}), 0);
  EXPECT_EQ(valuesOf(h.get(), "cn=New, cn=Configuration", "description"),
            std::vector<std::string>{"merged"});

  std::string before = readFile(path_);
  EXPECT_EQ(add(h.get(), "", {&cn}), 34);
  // A line break inside a DN would split its line in the file, so it is refused as a bad DN, with
  // the file unchanged.
  EXPECT_EQ(add(h.get(), "cn=a\nb, cn=Configuration", {&cn}), 34);
  EXPECT_EQ(readFile(path_), before);

  // An entry with children is refused with 66 as long as option CFG_OPT_DELETE_NON_LEAVES is off.
  // Once it is on, the same call takes the whole subtree, and just the other suffix is left.
  EXPECT_EQ(cfg_delete_s(h.get(), "cn=Configuration"), 66);
  EXPECT_EQ(cfg_get_exterror(h.get()), 66);
  EXPECT_EQ(cfg_delete_s(h.get(), "cn=Missing, cn=Configuration"), 32);
  EXPECT_EQ(cfg_delete_s(h.get(), ""), 34);
  EXPECT_EQ(cfg_delete_s(h.get(), "cn=new, cn=configuration"), 0);
  EXPECT_EQ(cfg_set_option(h.get(), CFG_OPT_DELETE_NON_LEAVES, CFG_OPT_ON), 0);
  EXPECT_EQ(cfg_delete_s(h.get(), "cn=Configuration"), 0);
  raw = nullptr;
  ASSERT_EQ(cfg_search_s(h.get(), "", 2, nullptr, nullptr, 0, &raw), 0);
  Chain rest(raw);
  EXPECT_EQ(dnsOf(h.get(), raw), std::vector<std::string>{"o=Other"});
}

// ---- errors --------------------------------------------------------------------------------------

TEST_F(ConfkitTest, ErrorTexts) {
  EXPECT_STREQ(cfg_err2string(1029), "Value is not a valid file name.");
  EXPECT_STREQ(cfg_err2string(1001), "Configuration filename is not valid.");
  // A number without a text of its own gets a fixed phrase and not null, so the result can be
  // printed without a check.
  EXPECT_STREQ(cfg_err2string(1036), "Unknown error");
  EXPECT_STREQ(cfg_err2string(0), "Success");
  for (int code : {86, 89, 90, 91, 92}) EXPECT_STRNE(cfg_err2string(code), "Unknown error");
}

TEST_F(ConfkitTest, PerrorWritesTheCodeAndItsText) {
  Handle h = makeHandle(path_);
  // The refused method is a convenient error to print, as it arises without touching the file.
  EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, 0), 86);
  std::string out = dir_ + "/stderr";
  // The calls cover the forms in turn: without a prefix, with one, and with the detail option on,
  // which adds the message of the error itself as a further line.
  captureStderr(out, [&] {
    cfg_perror(h.get(), nullptr);
    cfg_perror(h.get(), "bind");
    cfg_set_option(h.get(), CFG_OPT_ERROR_DETAIL, CFG_OPT_ON);
    cfg_perror(h.get(), "detail");
  });
  std::string text = std::string("86: ") + cfg_err2string(86) + "\nbind: " + cfg_err2string(86) +
                     "\ndetail: " + cfg_err2string(86) +
                     "\nBind method must be one of { LDAP_AUTH_SIMPLE }\n";
  EXPECT_EQ(readFile(out), text);
}

TEST_F(ConfkitTest, DetailGettersDescribeTheConstraint) {
  Handle h = bound();
  // The name has 11 characters where 9 are allowed. The rejected value, its attribute, its entry
  // and the limits can all be fetched one by one afterwards.
  Mod name(LDAP_MOD_REPLACE, "zorvex-slapdDbName", {"ldapquarn12"});
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&name}), 21);
  EXPECT_STREQ(cfg_get_attribute(h.get()), "zorvex-slapdDbName");
  EXPECT_STREQ(cfg_get_value(h.get()), "ldapquarn12");
  EXPECT_STREQ(cfg_get_entry(h.get()), "cn=Configuration");
  EXPECT_EQ(cfg_get_minimum(h.get()), 1);
  EXPECT_EQ(cfg_get_maximum(h.get()), 9);
  EXPECT_EQ(cfg_get_is_single(h.get()), 1);
  EXPECT_EQ(std::string(cfg_get_file_name(h.get())), path_);
  std::string dump = cfg_dump_exception(h.get());
  EXPECT_NE(dump.find("\n  Single-valued"), std::string::npos);
  EXPECT_NE(dump.find("\n  min: 1\n  max: 9"), std::string::npos);
  EXPECT_NE(dump.find("extErr 1018: Length of value is not within allowable range."),
            std::string::npos);
  // This compares the two pointers and not the texts: the description is built once and the same
  // buffer is handed out again, so it is the library's and not for the caller to free.
  EXPECT_EQ(cfg_dump_exception(h.get()), cfg_dump_exception(h.get()));  // kept until reset

  Mod cipher(LDAP_MOD_REPLACE, "zorvex-slapdSslCipherSpecs", {"1"});
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&cipher}), 21);
  // The value 1 has no bit in common with the allowed 0x3F00, and the getter returns that mask as
  // a number.
  EXPECT_EQ(cfg_get_bitmask(h.get()), 0x3f00u);
  EXPECT_NE(std::string(cfg_dump_exception(h.get())).find("bit mask: 0x3F00"), std::string::npos);

  Mod flag(LDAP_MOD_REPLACE, "zorvex-slapdReadOnly", {"maybe"});
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&flag}), 21);
  const char* const* allowed = cfg_get_enum(h.get());
  ASSERT_NE(allowed, nullptr);
  EXPECT_STREQ(allowed[0], "true");
  EXPECT_STREQ(allowed[1], "false");
  // The list ends with a null pointer, which is how a caller finds its length.
  EXPECT_EQ(allowed[2], nullptr);

  // The change's error is told once, whether causes are shown (option 1003) or not.
  for (const void* cause : {CFG_OPT_ON, CFG_OPT_OFF}) {
    cfg_set_option(h.get(), CFG_OPT_ERROR_CAUSE, cause);
    cfg_set_option(h.get(), CFG_OPT_ERROR_DETAIL, CFG_OPT_ON);
    EXPECT_EQ(modify(h.get(), "cn=Configuration", {&flag}), 21);
    const std::string dump = cfg_dump_exception(h.get());
    const std::string message = "value not one of attrType.enumValues";
    ASSERT_NE(dump.find(message), std::string::npos) << dump;
    // The second search starts one character after the first hit, so any further copy of the
    // message would be found. The printed form below gets the same check.
    EXPECT_EQ(dump.find(message, dump.find(message) + 1), std::string::npos) << dump;
    std::string out = dir_ + "/stderr";
    captureStderr(out, [&] { cfg_perror(h.get(), "x"); });
    const std::string printed = readFile(out);
    ASSERT_NE(printed.find(message), std::string::npos) << printed;
    EXPECT_EQ(printed.find(message, printed.find(message) + 1), std::string::npos) << printed;
  }
  // Option 1003 is shared by the whole process, so it is put back for whatever runs next.
  cfg_set_option(h.get(), CFG_OPT_ERROR_CAUSE, CFG_OPT_ON);

  // Passwords never appear in an error.
  Mod pw(LDAP_MOD_DELETE, "zorvex-slapdMasterPW", {"hush-hush"});
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&pw}), 16);
  // The delete fails with 16 for want of the attribute, and the value that came with it must not
  // turn up in the description.
  EXPECT_EQ(std::string(cfg_dump_exception(h.get())).find("hush-hush"), std::string::npos);

  // A reset clears the whole error: the description and the attribute become null and the limits
  // 0.
  EXPECT_EQ(cfg_reset(h.get()), 0);
  EXPECT_EQ(cfg_dump_exception(h.get()), nullptr);
  EXPECT_EQ(cfg_get_attribute(h.get()), nullptr);
  EXPECT_EQ(cfg_get_minimum(h.get()), 0);
}

TEST_F(ConfkitTest, LocationOptionPrefixesShortTexts) {
  Handle h = bound();
  cfg_set_option(h.get(), CFG_OPT_ERROR_LOCATION, CFG_OPT_ON);
  cfg_set_option(h.get(), CFG_OPT_ERROR_DETAIL, CFG_OPT_ON);
  Mod flag(LDAP_MOD_REPLACE, "zorvex-slapdReadOnly", {"maybe"});
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&flag}), 21);
  std::string out = dir_ + "/stderr";
  captureStderr(out, [&] { cfg_perror(h.get(), "x"); });
  std::string text = readFile(out);
  // Where the error arose, once.
  EXPECT_NE(text.find("\n[ldif_attrtype.cpp:"), std::string::npos) << text;
  // The file layer passes the error on, and its own location would appear here if it were added on
  // the way up.
  EXPECT_EQ(text.find("[ldif_file.cpp:"), std::string::npos) << text;
  // This option too is shared by the process and would prefix the texts that later tests compare.
  cfg_set_option(h.get(), CFG_OPT_ERROR_LOCATION, CFG_OPT_OFF);
}

// ---- the file --------------------------------------------------------------------------------------

TEST_F(ConfkitTest, GoldenMessyConfiguration) {
  writeFile(path_, readFile(sourcePath("tests/fixtures/confkit/messy.conf")));
  Handle h = bound();
  // A null list changes no entry but still writes the file, which is how this and later tests get
  // the normal layout of what was loaded.
  EXPECT_EQ(cfg_modify_s(h.get(), "cn=Configuration", nullptr), 0);  // saves, changes nothing
  std::string saved = readFile(path_);
  EXPECT_EQ(saved, readFile(sourcePath("tests/fixtures/confkit/messy.golden")));
  EXPECT_EQ(std::string(cfg_tree_view(h.get(), 0)),
            readFile(sourcePath("tests/fixtures/confkit/messy.tree")));
  // A second save of the saved file changes nothing.
  Handle again = bound();
  EXPECT_EQ(cfg_modify_s(again.get(), "cn=Configuration", nullptr), 0);
  EXPECT_EQ(readFile(path_), saved);
  std::string graphic = cfg_tree_view(again.get(), 1);
  // The graphic form draws its branches with the single bytes 0xC0 and 0xC4 where the plain form
  // uses characters such as "+-". The space after each escape also keeps the "c" of cn out of it.
  EXPECT_NE(graphic.find("\xC4 cn=Configuration (suffix)"), std::string::npos);
  EXPECT_NE(graphic.find("    \xC0\xC4 cn=Front End"), std::string::npos);
}

// Entries in the orders a file may hold them (a child after its parent, siblings in a run,
// a parent after its child, a name again after its children, the case of a name changed)
// end in the same tree whatever entry came before.
TEST_F(ConfkitTest, EntriesFindTheirPlaceWhateverComesBefore) {
  // The entry cn=x arrives before its parent cn=b, which therefore needs a place in the tree first
  // and is filled when its own lines follow. The second cn=a joins the first, and a3 lands behind
  // a1 and a2 although cn=b came in between.
  writeFile(path_,
            "dn: cn=Configuration\ncn: Configuration\n\n"
            "dn: cn=a, cn=Configuration\ncn: a\n\n"
            "dn: cn=a1, cn=a, cn=Configuration\ncn: a1\n\n"
            "dn: cn=a2, CN=A, cn=configuration\ncn: a2\n\n"
            "dn: cn=x, cn=b, cn=Configuration\ncn: x\n\n"
            "dn: cn=b, cn=Configuration\ncn: b\n\n"
            "dn: cn=a, cn=Configuration\ndescription: again\n\n"
            "dn: cn=a3, cn=a, cn=Configuration\ncn: a3\n\n"
            "dn: cn=y, cn=x, cn=b, cn=Configuration\ncn: y\n\n");
  Handle h = bound();
  EXPECT_EQ(std::string(cfg_tree_view(h.get(), 0)),
            "\n- cn=Configuration (suffix)\n"
            "    |\n    +- cn=a\n"
            "    |    |\n    |    +- cn=a1\n"
            "    |    |\n    |    +- cn=a2\n"
            "    |    |\n    |    +- cn=a3\n"
            "    |\n    +- cn=b\n"
            "         |\n         +- cn=x\n"
            "              |\n              +- cn=y\n");
  _CFGMessage* chain = nullptr;
  // Finding the entry by a value from its second appearance shows that the later lines were merged
  // in and not dropped or kept as a second entry.
  ASSERT_EQ(cfg_search_s(h.get(), "cn=a, cn=Configuration", CFG_SCOPE_BASE, "description=again",
                         nullptr, 0, &chain),
            0);
  EXPECT_EQ(cfg_count_entries(h.get(), chain), 1);
  cfg_msgfree(chain);
}

// An attribute written on several lines, next to each other or apart, in another case,
// keeps its first spelling, every comment before its lines in order, and each value once
// under its match (cn ignores case; description does not, and takes "::" text as it is).
TEST_F(ConfkitTest, AnAttributeOnSeveralLinesIsReadAsOne) {
  writeFile(path_,
            "dn: cn=Configuration\n"
            "objectclass: top\n"
            "description: one\n"
            "# before two\n"
            "Description: two\n"
            "DESCRIPTION: one\n"
            "cn: Configuration\n"
            "# before three\n"
            "description: three\n"
            "description:: dHdv\n"
            "cn: CONFIGURATION\n"
            "CN: Config\n\n");
  Handle h = bound();
  // The third line repeats "one" and is dropped, though its attribute name is in capitals: the
  // name ignores case, while the value is compared exactly.
  EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", "description"),
            (std::vector<std::string>{"one", "two", "three", "dHdv"}));
  // The second line differs from the first in case alone, which for this attribute makes it a
  // duplicate, so two of the three values remain.
  EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", "CN"),
            (std::vector<std::string>{"Configuration", "Config"}));
  EXPECT_EQ(cfg_modify_s(h.get(), "cn=Configuration", nullptr), 0);
  // Saving puts the attributes in order of name, with objectclass now last, and gathers both
  // comments in front of the first description line. The charset and version lines are added
  // because the file had none.
  EXPECT_EQ(readFile(path_),
            "charset: ISO-8859-1\nversion: 1\n\n"
            "dn: cn=Configuration\n"
            "cn: Configuration\ncn: Config\n"
            "# before two\n# before three\n"
            "description: one\ndescription: two\ndescription: three\ndescription: dHdv\n"
            "objectclass: top\n\n");
}

// Every value of an entry is checked when the file loads, also where its attribute list is
// only built when first read: the same error, with the whole description, as a load that
// builds everything at once.
TEST_F(ConfkitTest, ValueErrorsOfEveryFamilyStopTheLoad) {
  struct Case {
    const char* intent;
    std::string text;
    std::string dump;  // "FILE" stands for the file's name
  } cases[] = {
      {"enumeration", "dn: cn=a\ncn: a\nzorvex-slapdReadOnly: maybe\n",
       "msg     value not one of attrType.enumValues\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1017: Enumerated value is not one of allowable values.\n"
       "Line 3 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdReadOnly\n"
       "value: maybe\n"
       "Constraints for zorvex-slapdReadOnly\n"
       "  Single-valued\n"
       "  enumeration: { true, false }\n"},
      {"integer out of range", "dn: cn=a\nzorvex-slapdPort: 65536\n",
       "msg     Integer value out of range\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1015: Integer value is not within allowable range.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdPort\n"
       "value: 65536\n"
       "Constraints for zorvex-slapdPort\n"
       "  Single-valued\n"
       "  min: 0\n"
       "  max: 65535\n"},
      {"bit mask", "dn: cn=a\nzorvex-slapdSslCipherSpecs: 255\n",
       "msg     Bits in value are not within bitmask constraint\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1019: Bitfield value is not within allowable bitmask.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdSslCipherSpecs\n"
       "value: 255\n"
       "Constraints for zorvex-slapdSslCipherSpecs\n"
       "  Single-valued\n"
       "  bit mask: 0x3F00\n"},
      {"DN value", "dn: cn=a\nzorvex-slapdSuffix: o=x,,c=US\n",
       "msg     Invalid attribute sytax: ,c\n"
       "ldapErr 34: Invalid DN syntax\n"
       "extErr 1012: Attribute name in DN is not valid.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdSuffix\n"
       "value: o=x,,c=US\n"
       "Constraints for zorvex-slapdSuffix\n"
       "  Multi-valued\n"},
      {"too long a name", "dn: cn=a\nzorvex-slapdDbName: abcdefghij\n",
       "msg     zorvex-slapdDbName length must be 1 to 9 characters\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1018: Length of value is not within allowable range.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdDbName\n"
       "value: abcdefghij\n"
       "Constraints for zorvex-slapdDbName\n"
       "  Single-valued\n"
       "  min: 1\n"
       "  max: 9\n"},
      {"too long a path", "dn: cn=a\nzorvex-slapdErrorLog: /" + std::string(300, 'x') + "\n",
       "msg     zorvex-slapdErrorLog length must be 1 to 260 characters\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1018: Length of value is not within allowable range.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdErrorLog\n"
       "value: /" + std::string(300, 'x') + "\n"
       "Constraints for zorvex-slapdErrorLog\n"
       "  Single-valued\n"
       "  min: 1\n"
       "  max: 260\n"},
      {"too long a clear password", "dn: cn=a\nzorvex-slapdDbUserPW: " + std::string(47, 'p') + "\n",
       "msg     Password length must be 1 to 46 characters\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1018: Length of value is not within allowable range.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdDbUserPW\n"
       "Constraints for zorvex-slapdDbUserPW\n"
       "  Single-valued\n"
       "  min: 1\n"
       "  max: 46\n"},
      {"a continued value", "dn: cn=a\nzorvex-slapdPort: 1\n 2x\n",
       "msg     Value is not valid integer syntax\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1016: Value is not a valid integer.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=a\n"
       "attribute: zorvex-slapdPort\n"
       "value: 12x\n"
       "Constraints for zorvex-slapdPort\n"
       "  Single-valued\n"
       "  min: 0\n"
       "  max: 65535\n"},
      {"the second of two entries", "dn: cn=a\ncn: a\n\ndn: cn=b\n# note\nzorvex-slapdPort: -1x\n",
       "msg     Value is not valid integer syntax\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1016: Value is not a valid integer.\n"
       "Line 6 of FILE\n"
       "entry dn: cn=b\n"
       "attribute: zorvex-slapdPort\n"
       "value: -1x\n"
       "Constraints for zorvex-slapdPort\n"
       "  Single-valued\n"
       "  min: 0\n"
       "  max: 65535\n"},
      {"an entry named twice", "dn: cn=a\ncn: a\n\ndn: cn=A\nzorvex-slapdDbConnections: 2147483648\n",
       "msg     Integer value out of range\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1015: Integer value is not within allowable range.\n"
       "Line 5 of FILE\n"
       "entry dn: cn=A\n"
       "attribute: zorvex-slapdDbConnections\n"
       "value: 2147483648\n"
       "Constraints for zorvex-slapdDbConnections\n"
       "  Single-valued\n"
       "  min: 0\n"
       "  max: 2147483647\n"},
      {"an entry below a missing one", "dn: cn=c, cn=b, cn=a\nversion: 2\n",
       "msg     Integer value out of range\n"
       "ldapErr 21: Invalid syntax\n"
       "extErr 1015: Integer value is not within allowable range.\n"
       "Line 2 of FILE\n"
       "entry dn: cn=c, cn=b, cn=a\n"
       "attribute: version\n"
       "value: 2\n"
       "Constraints for version\n"
       "  Single-valued\n"
       "  min: 1\n"
       "  max: 1\n"},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.text);
    Handle h = makeHandle(path_);
    EXPECT_NE(cfg_bind_s(h.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), 0) << c.intent;
    std::string dump = cfg_dump_exception(h.get());
    // Each pass replaces one occurrence of the file's path, which differs from run to run. The
    // loop ends because the replacement does not contain the path.
    for (std::size_t at; (at = dump.find(path_)) != std::string::npos;) {
      dump.replace(at, path_.size(), "FILE");
    }
    // A leading line in brackets names a place in the source and would change with every edit
    // there, so it is cut off up to its line break before the comparison.
    if (dump.compare(0, 1, "[") == 0) dump.erase(0, dump.find('\n') + 1);  // where it was raised
    EXPECT_EQ(dump, c.dump) << c.intent;
  }
}

TEST_F(ConfkitTest, LoadErrorsNameTheLine) {
  struct Case {
    const char* intent;
    std::string text;
    int rc;
    int ext;
    int line;
  } cases[] = {
      {"objectclass before the first entry", "# c\nobjectclass: top\ndn: cn=a\n", 65, 1007, 2},
      {"attribute after the blank line ending an entry", "dn: cn=a\n\ncn: a\n", 65, 1007, 3},
      {"second version", "version: 1\nversion: 1\n", 19, 1006, 2},
      {"line without a colon", "dn: cn=a\ncn a\n", 91, 1002, 2},
      {"bad DN", "dn: cn=a,,b\n", 34, 1012, 1},
      {"bad value", "dn: cn=a\nzorvex-slapdPort: x\n", 21, 1016, 2},
      {"empty DN", "dn:\ncn: a\n", 34, 1011, 1},
      {"empty database password", "dn: cn=a\nzorvex-slapdDbUserPW:\n", 21, 1018, 2},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.text);
    Handle h = makeHandle(path_);
    EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), c.rc) << c.intent;
    EXPECT_EQ(cfg_get_exterror(h.get()), c.ext) << c.intent;
    EXPECT_EQ(cfg_get_file_line(h.get()), c.line) << c.intent;
    EXPECT_EQ(std::string(cfg_get_file_name(h.get())), path_) << c.intent;
  }
  Handle h = makeHandle(dir_ + "/none.conf");
  // A file that is not there shares result 91 with a line without a colon; only the second number,
  // 1003 against 1002, tells them apart.
  EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), 91);
  EXPECT_EQ(cfg_get_exterror(h.get()), 1003);

  // A password line missing its colon is reported by number, never by its text.
  writeFile(path_, "dn: cn=a\nzorvex-slapdAdminPW hush-hush\n");
  Handle p = makeHandle(path_);
  EXPECT_EQ(cfg_bind_s(p.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), 91);
  EXPECT_EQ(std::string(cfg_dump_exception(p.get())).find("hush"), std::string::npos);
  EXPECT_NE(std::string(cfg_dump_exception(p.get())).find("Line 2 of "), std::string::npos);

  // A password line that lands in the root section (a stray blank line inside an entry)
  // names its value in the stored, encoded form, never the clear text.
  struct Root {
    const char* intent;
    std::string text;
    std::string value;  // empty: a password, whose value must be encoded
  } roots[] = {
      {"password after a stray blank line", "dn: cn=a\n\nzorvex-slapdAdminPW: hush-hush\n", ""},
      {"password before the first entry", "zorvex-slapdDbUserPW: hush-hush\ndn: cn=a\n", ""},
      {"an ordinary value stays as it is", "dn: cn=a\n\ncn: plain\n", "plain"},
  };
  for (const auto& r : roots) {
    writeFile(path_, r.text);
    Handle h = makeHandle(path_);
    // The line belongs to no entry, so the error is 65 for each row, whatever the attribute. Its
    // value is then looked for both in the getter and in the full description.
    EXPECT_EQ(cfg_bind_s(h.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE), 65) << r.intent;
    const std::string value = cfg_get_value(h.get()) ? cfg_get_value(h.get()) : "";
    const std::string dump = cfg_dump_exception(h.get());
    EXPECT_EQ(dump.find("hush"), std::string::npos) << r.intent << ": " << dump;
    EXPECT_EQ(value.find("hush"), std::string::npos) << r.intent << ": " << value;
    if (r.value.empty()) {
      // The markers > and < enclose the stored form of a password. Requiring more than the two
      // markers rules out an empty value that would only look encoded.
      EXPECT_TRUE(value.size() > 2 && value.front() == '>' && value.back() == '<')
          << r.intent << ": " << value;
    } else {
      EXPECT_EQ(value, r.value) << r.intent;
    }
  }
}

// The expected texts show what a save keeps: blank lines between entries stay as they were, blank
// lines at the very end of the file are dropped, and the charset and version lines are added only
// if there is an entry.
TEST_F(ConfkitTest, RootLinesAndBlankLines) {
  struct Case {
    const char* intent;
    std::string text;
    std::string saved;
  } cases[] = {
      {"comments only: no root lines added", "# one\n\n# two\n", "# one\n\n# two\n"},
      {"entries gain the root lines", "dn: cn=a\ncn: a\n",
       "charset: ISO-8859-1\nversion: 1\n\ndn: cn=a\ncn: a\n\n"},
      {"second blank line kept before the next entry", "dn: cn=a\n\n\ndn: cn=b\n\n\n\n# end\n\n\n",
       "charset: ISO-8859-1\nversion: 1\n\ndn: cn=a\n\n\ndn: cn=b\n\n\n\n# end\n"},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.text);
    Handle h = bound();
    // The first case has no entry cn=a, and the call still returns 0: without modifications the
    // entry is not required to exist.
    ASSERT_EQ(cfg_modify_s(h.get(), "cn=a", nullptr), 0) << c.intent;
    EXPECT_EQ(readFile(path_), c.saved) << c.intent;
  }
}

TEST_F(ConfkitTest, SymbolicLinkIsWrittenThroughAndModeKept) {
  std::string target = dir_ + "/real.conf";
  ASSERT_EQ(::rename(path_.c_str(), target.c_str()), 0);
  ::chmod(target.c_str(), 0640);
  // The link holds a bare file name, which is resolved from the link's own folder and not from the
  // current directory of the test.
  ASSERT_EQ(::symlink("real.conf", path_.c_str()), 0);
  Handle h = bound();
  Mod m(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"1389"});
  ASSERT_EQ(modify(h.get(), "cn=Configuration", {&m}), 0);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  // lstat sees the link itself. Had the save put its new file over this name, the link would now
  // be a regular file and the target would still hold the old port.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(readFile(target).find("zorvex-slapdPort: 1389\n"), std::string::npos);
}

// Every child adds values of its own, so nothing is dropped as a duplicate. Three writers with 40
// changes each must leave 120 values; a writer that saved from an outdated tree would erase
// another's and lower the count.
TEST_F(ConfkitTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kChanges = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child binds after the fork, so the writers share nothing but the file and its lock.
      _CFG* h = childHandle(path_);
      for (int i = 0; i < kChanges; ++i) {
        std::string value = "writer" + std::to_string(w) + "-" + std::to_string(i);
        Mod m(LDAP_MOD_ADD, "description", {value});
        // Status 3 marks a change that was refused, apart from 2 for a failed bind, and ends the
        // child at the first failure.
        if (modify(h, "cn=Configuration", {&m}) != 0) ::_exit(3);
      }
      cfg_unbind(h);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Handle h = bound();
  EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", "description").size(),
            static_cast<std::size_t>(kWriters * kChanges));
}

TEST_F(ConfkitTest, AWriterKilledDuringSavesLeavesAFileThatLoads) {
  writeFile(path_, readFile(sourcePath("data/config/slapd32.conf")));
  // The delay before the kill grows from 2000 to 20700 microseconds over the 12 rounds, so the
  // writer is stopped at different points of its work.
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      _CFG* h = childHandle(path_);
      // The port runs from 1 to 65535 and then starts over, as 65535 % 65535 + 1 is 1, so the
      // value stays in range however long the child lives.
      for (int port = 1;; port = port % 65535 + 1) {
        Mod m(LDAP_MOD_REPLACE, "zorvex-slapdPort", {std::to_string(port)});
        modify(h, "cn=Configuration", {&m});
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Handle h = bound();
    _CFGMessage* raw = nullptr;
    ASSERT_EQ(cfg_search_s(h.get(), "", 2, nullptr, nullptr, 0, &raw), 0) << "round " << round;
    Chain chain(raw);
    // The supplied configuration yields 16 entries for this search. A file cut short by the kill
    // would give fewer, or would fail to load at all.
    EXPECT_EQ(cfg_count_entries(h.get(), raw), 16) << "round " << round;
  }
  // The next save leaves no temporary file of the killed writers.
  Handle h = bound();
  Mod m(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"389"});
  ASSERT_EQ(modify(h.get(), "cn=Configuration", {&m}), 0);
  const std::string name = path_.substr(path_.rfind('/') + 1);
  for (const auto& item : std::filesystem::directory_iterator(dir_)) {
    // rfind from position 0 answers 0 only if the name starts with the temporary prefix, so
    // anything else means the file is not a leftover.
    EXPECT_NE(item.path().filename().string().rfind(name + ".tmp-", 0), 0u) << item.path();
  }
}

// A lock that cannot be had names the file, the entry and the reason.
TEST_F(ConfkitTest, ALockThatCannotBeHadNamesTheFile) {
  Handle h = bound();
  // A folder under the lock's name makes opening it fail with EISDIR for every user. Taking
  // permissions away would not stop a test run as root.
  ASSERT_EQ(::mkdir((path_ + ".lock").c_str(), 0700), 0);  // the lock cannot be opened
  Mod port(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"4000"});
  struct Case {
    const char* intent;
    std::function<int()> change;
  } cases[] = {
      {"modify", [&] { return modify(h.get(), "cn=Configuration", {&port}); }},
      {"delete", [&] { return cfg_delete_s(h.get(), "cn=Configuration"); }},
  };
  for (const Case& k : cases) {
    // The delete would otherwise be refused with 66, as the entry has children. Getting 50 shows
    // that the lock is taken before the entry is examined.
    EXPECT_EQ(k.change(), 50) << k.intent;
    EXPECT_EQ(cfg_get_exterror(h.get()), 1004) << k.intent;
    ASSERT_NE(cfg_get_file_name(h.get()), nullptr) << k.intent;
    EXPECT_EQ(std::string(cfg_get_file_name(h.get())), path_) << k.intent;
    EXPECT_STREQ(cfg_get_entry(h.get()), "cn=Configuration") << k.intent;
    const std::string dump = cfg_dump_exception(h.get());
    EXPECT_NE(dump.find(path_ + ".lock"), std::string::npos) << dump;
    EXPECT_NE(dump.find(std::strerror(EISDIR)), std::string::npos) << dump;
  }
  ::rmdir((path_ + ".lock").c_str());
  // The handle that failed works again once the lock can be had, without a new bind.
  EXPECT_EQ(modify(h.get(), "cn=Configuration", {&port}), 0);
}

// The next save removes what a writer killed during its save left behind: only files of
// its own naming pattern.
TEST_F(ConfkitTest, ASaveRemovesTheTemporaryFilesOfAKilledWriter) {
  Handle h = bound();
  // Only the suffix .tmp- followed by exactly six letters or digits marks a leftover. The other
  // rows each miss that pattern in one way, and the lock file has to survive the save that uses
  // it.
  struct Case {
    std::string suffix;
    bool removed;
  } cases[] = {
      {".tmp-Ab12Cd", true},   // a killed writer's
      {".tmp-Ab12C", false},   // another length
      {".tmp-Ab.2Cd", false},  // not letters and digits
      {".backup", false},
      {".lock", false},
  };
  for (const Case& k : cases) writeFile(path_ + k.suffix, "left");
  Mod port(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"4001"});
  ASSERT_EQ(modify(h.get(), "cn=Configuration", {&port}), 0);
  for (const Case& k : cases) {
    struct stat st;
    // A failing stat means the file is gone, so the result is compared directly with what the row
    // expects.
    EXPECT_EQ(::stat((path_ + k.suffix).c_str(), &st) != 0, k.removed) << k.suffix;
  }
}

TEST_F(ConfkitTest, AWriteBeyondTheFileSizeLimitKeepsTheOldFile) {
  writeFile(path_, readFile(sourcePath("data/config/slapd32.conf")));
  const std::string before = readFile(path_);
  // The two rounds show both ways a save can stop at the limit. With the signal ignored the write
  // fails and the change returns an error, status 10; otherwise the signal kills the child in the
  // middle. The old file must be complete after either.
  for (bool ignoreSignal : {true, false}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      _CFG* h = childHandle(path_);
      if (ignoreSignal) ::signal(SIGXFSZ, SIG_IGN);
      // The limit is set after the bind and inside the child: loading does not write, and the
      // parent must go on without a limit.
      struct rlimit limit = {1024, 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      Mod m(LDAP_MOD_REPLACE, "zorvex-slapdPort", {"4000"});
      int rc = modify(h, "cn=Configuration", {&m});
      ::_exit(rc == 0 ? 0 : 10);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (ignoreSignal) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    }
    EXPECT_EQ(readFile(path_), before);
    Handle h = bound();
    // Loading the file again goes further than comparing bytes: it also shows that nothing the
    // dead child left behind, such as its lock, hinders the next bind.
    EXPECT_EQ(valuesOf(h.get(), "cn=Configuration", "zorvex-slapdPort"),
              std::vector<std::string>{"389"});
  }
}

// An add whose save fails leaves the handle's tree without the entry: a new entry and a
// merge into an existing one, both seen through the same handle afterwards.
TEST_F(ConfkitTest, AFailedAddLeavesTheTreeAsItWas) {
  // The larger supplied file is used so that the save cannot fit into the 1024 bytes allowed
  // below.
  writeFile(path_, readFile(sourcePath("data/config/slapd32.conf")));
  const std::string before = readFile(path_);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    _CFG* h = childHandle(path_);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Mod cn(LDAP_MOD_ADD, "cn", {"Fresh"});
    Mod description(LDAP_MOD_ADD, "description", {"merged"});
    // Each comparison adds 1 if the add failed, so both failures together give 2.
    int failures = 0;
    failures += add(h, "cn=Fresh, cn=Configuration", {&cn}) != 0;
    failures += add(h, "cn=Configuration", {&description}) != 0;
    bool found = true;
    valuesOf(h, "cn=Configuration", "description", &found);
    _CFGMessage* raw = nullptr;
    // The tree is asked through the handle that failed. Result 32 means the new entry is gone from
    // it; a search through a new handle would only tell what the file holds.
    int rc = cfg_search_s(h, "cn=Fresh, cn=Configuration", 0, "objectclass=*", nullptr, 0, &raw);
    cfg_msgfree(raw);
    ::_exit(failures == 2 && !found && rc == 32 ? 10 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
  EXPECT_EQ(readFile(path_), before);
}

}  // namespace
