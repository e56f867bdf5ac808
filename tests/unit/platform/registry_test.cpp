/*
 * Runs the registry, a text file of keys and typed values, against temporary files: reading
 * hand-written text, changing keys and values, and writing from several processes at once. Each
 * test makes its own file and removes it at the end, and the writing tests also remove the ".lock"
 * file beside it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "registry.h"

namespace fs = std::filesystem;

namespace {
// mkstemp replaces the X characters in place, which is why it gets tmpl.data(), and creates the
// file, so the path exists and is empty. The caller removes it.
std::string temp_file() {
  std::string tmpl = (fs::temp_directory_path() / "lda-reg-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  close(fd);
  return tmpl;
}
}  // namespace

TEST(Registry, ReadsTypedValuesWithoutRegardToCase) {
  std::string path = temp_file();
  // The unnamed stream closes at the end of the statement, so the text is in the file before the
  // Registry reads it.
  std::ofstream(path) << "# comment\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\n"
                         "LDAPHome=/opt/ldap home\nPort=dword:389\nBad=dword:12x\n";
  registry::Registry reg(path);
  const std::string key = "hkey_local_machine\\software\\zorvex\\ldap\\server";
  EXPECT_EQ(reg.get_string(key, "ldaphome"), "/opt/ldap home");
  EXPECT_EQ(reg.get_number(key, "PORT"), 389);
  EXPECT_FALSE(reg.get_string(key, "Port").has_value());  // a number is not a string
  EXPECT_EQ(reg.get_string(key, "Bad"), "dword:12x");      // not a number: kept as text
  EXPECT_FALSE(reg.get_string(key, "Missing").has_value());
  EXPECT_FALSE(registry::Registry("/nonexistent/registry").get_string(key, "x").has_value());
  fs::remove(path);
}

TEST(Registry, WritesSubkeysAndRemovals) {
  std::string path = temp_file();
  registry::Registry reg(path);
  reg.set_string("A\\B\\One", "x", "1");
  reg.set_number("A\\B\\Two", "n", -5);
  reg.set_string("A\\B\\Two\\Deep", "y", "2");
  reg.set_string("A\\B\\One", "x", "changed");
  // Only direct children are listed: Deep, below Two, is not.
  EXPECT_EQ(reg.subkeys("A\\B"), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(reg.get_string("A\\B\\One", "x"), "changed");
  EXPECT_EQ(reg.get_number("a\\b\\two", "N"), -5);
  EXPECT_TRUE(reg.remove_value("A\\B\\One", "x"));
  EXPECT_FALSE(reg.remove_value("A\\B\\One", "x"));
  EXPECT_TRUE(reg.remove_key("A\\B\\Two"));
  EXPECT_FALSE(reg.key_exists("A\\B\\Two\\Deep"));
  EXPECT_TRUE(reg.key_exists("A\\B\\One"));
  fs::remove(path);
  fs::remove(path + ".lock");
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  std::string path = temp_file();
  constexpr int kWriters = 4, kEach = 25;
  for (int w = 0; w < kWriters; ++w) {
    // The value names differ by writer, w0_0 to w3_24, so the count must be 4 * 25 = 100; a writer
    // that overwrote another's change would leave fewer.
    if (fork() == 0) {
      registry::Registry reg(path);
      for (int i = 0; i < kEach; ++i)
        reg.set_number("K", "w" + std::to_string(w) + "_" + std::to_string(i), i);
      // _exit keeps the child from running the exit handlers and flushing the output buffers it
      // copied from the parent.
      _exit(0);
    }
  }
  for (int w = 0; w < kWriters; ++w) wait(nullptr);
  EXPECT_EQ(registry::Registry(path).value_names("K").size(), size_t(kWriters * kEach));
  fs::remove(path);
  fs::remove(path + ".lock");
}
