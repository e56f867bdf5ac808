/*
 * Exercises the helpers the other programs share: exceptions with their trail of locations, the
 * search for the installation home, file replacement, the environment of child processes, secret
 * comparison and text conversion. File tests work in a temporary folder of their own and judge the
 * result by reading contents, modes and owners back from disk. Whatever would harm the test
 * process itself, such as a file size limit or giving up root, happens in a forked child that
 * reports through its exit status or a pipe. Tests about ownership need root and skip themselves
 * otherwise. Environment variables are shared by the whole process, so the tests that set them
 * clear them or put them back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <tuple>

#include "../support/temp_dir.h"
#include "child_process.h"
#include "exception.h"
#include "hex.h"
#include "home.h"
#include "registry.h"
#include "secret.h"
#include "secure_file.h"
#include "utf16.h"

namespace fs = std::filesystem;

namespace {

// Creates or truncates the file and closes it before returning. Calls with three arguments below,
// such as those on a pipe, resolve to the POSIX write instead of this overload.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(IException, TextsStackNewestFirstAndLocationsInOrder) {
  try {
    try {
      // The throw records location 0 and the rethrow below appends location 1, while texts go the
      // other way: "second" is added last and is read at index 0.
      LDA_THROW(IException("first", 7), "Thrower::go()");
    } catch (IException& e) {
      e.addText("second");
      LDA_RETHROW(e, "Caller::pass()");
    }
  } catch (const IException& e) {
    EXPECT_EQ(e.textCount(), 2u);
    EXPECT_EQ(e.text(0), "second");
    EXPECT_EQ(e.text(1), "first");
    EXPECT_EQ(e.errorId(), 7u);
    ASSERT_EQ(e.locationCount(), 2u);
    EXPECT_EQ(e.locationAtIndex(0).functionName, "Thrower::go()");
    EXPECT_EQ(e.locationAtIndex(1).functionName, "Caller::pass()");
    // File names are relative to the source tree.
    EXPECT_EQ(e.locationAtIndex(0).fileName, "tests/unit/common/common_test.cpp");
  }
}

TEST(Home, EnvironmentThenRegistryThenDefault) {
  TempDir dir;
  const std::string reg = dir.file("registry");
  write(reg, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\nLDAPHome=/srv/ldap/\n");
  // Registry and environment are both set at first, so the first expectation proves that the
  // environment wins; only after LDAPHOME is unset does the registry answer. Both sources carry a
  // trailing slash, and the result has none.
  setenv("LDAPREGISTRY", reg.c_str(), 1);
  setenv("LDAPHOME", "/opt/from-env/", 1);
  EXPECT_EQ(lda::installation_home(), "/opt/from-env");
  unsetenv("LDAPHOME");
  EXPECT_EQ(lda::installation_home(lda::HomeKey::server), "/srv/ldap");
  // The client key is not set: the compiled-in default answers.
  EXPECT_NE(lda::installation_home(lda::HomeKey::client), "/srv/ldap");
  unsetenv("LDAPREGISTRY");
}

// The home is passed as "/opt/h/" and still matches "/opt/h/etc/key.kdb", so its trailing slash
// does not count. The match must end at a path separator: "/opt/hx/file" merely shares the letters
// and therefore gets the home put in front.
TEST(Home, ResolvePathsBelowTheHome) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/etc/key.kdb", "/opt/h/etc/key.kdb"},        // home-relative form
      {"/opt/h/etc/key.kdb", "/opt/h/etc/key.kdb"},  // already the full form
      {"/opt/hx/file", "/opt/h/opt/hx/file"},        // a prefix of the home is not the home
      {"relative/name", "relative/name"},            // not below the home: unchanged
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lda::resolve_home_path(c.path, "/opt/h/"), c.expected) << c.path;
}

TEST(Home, PathWithinRefusesEscapes) {
  TempDir dir;
  fs::create_directories(dir.file("web/html"));
  write(dir.file("web/html/page.htm"), "x");
  write(dir.file("secret"), "x");
  // The link lies inside the base but its target does not, so a check on the name alone would let
  // it pass; the links have to be resolved first.
  fs::create_symlink(dir.file("secret"), dir.file("web/html/link.htm"));
  const std::string base = dir.file("web/html");
  EXPECT_TRUE(lda::path_within(base, "page.htm").has_value());
  EXPECT_FALSE(lda::path_within(base, "../../secret").has_value());
  EXPECT_FALSE(lda::path_within(base, "link.htm").has_value());
  EXPECT_FALSE(lda::path_within(base, dir.file("secret")).has_value());
  // path_within demands an existing file, while new_path_within accepts a name not there yet. The
  // latter still refuses link.htm, which exists and leads out of the base.
  EXPECT_FALSE(lda::path_within(base, "missing.htm").has_value());
  EXPECT_TRUE(lda::new_path_within(base, "new.htm").has_value());
  EXPECT_FALSE(lda::new_path_within(base, "../new.htm").has_value());
  EXPECT_FALSE(lda::new_path_within(base, "link.htm").has_value());
}

TEST(SecureFile, ReplacesKeepingModeAndWritesThroughLinks) {
  TempDir dir;
  const std::string target = dir.file("slapd32.conf");
  write(target, "old\n");
  chmod(target.c_str(), 0640);
  fs::create_symlink(target, dir.file("link.conf"));

  // Writing through the link has to replace the file it points to. Replacing the name itself would
  // turn the link into a plain file and leave the old text in the target.
  lda::write_file_atomically(dir.file("link.conf"), "new\n");
  EXPECT_TRUE(fs::is_symlink(dir.file("link.conf")));
  EXPECT_EQ(lda::read_whole_file(target), "new\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // Here the file does not exist yet, so the mode passed in is the one it gets; the replacement
  // above passed no mode and kept the target's 0640.
  lda::write_file_atomically(dir.file("fresh"), "x", 0600);
  ASSERT_EQ(stat((dir.file("fresh")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file of secrets loses the bits it must not have, whatever mode it was given.
  const std::pair<mode_t, mode_t> tightened[] = {{0644, 0640}, {0666, 0640}, {0600, 0600}};
  for (const auto& [loose, kept] : tightened) {
    chmod(target.c_str(), loose);
    // The fourth argument masks the mode the file already has: 0666 and 0640 give 0640, 0600 and
    // 0640 give 0600. The third argument is for new files and does not decide the mode here.
    lda::write_file_atomically(target, "secret\n", 0600, 0640);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kept) << std::oct << loose;
  }
}

TEST(ChildProcess, TheEnvironmentHoldsOnlyWhatChildrenNeed) {
  ::setenv("HTTP_COOKIE", "ldapweb=secret", 1);
  ::setenv("LC_MESSAGES", "C", 1);
  ::setenv("KRB5_CONFIG", "/etc/krb5.conf", 1);
  ::setenv("LDAPHOME", "/opt/home", 1);
  // Copied into a string because the pointer getenv returns need not survive the unsetenv that
  // follows.
  std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::unsetenv("PATH");
  // PATH is unset at this point, so the "PATH=/" row below can hold only if child_environment
  // supplies a path by itself. LDAPHOME is set but is passed on only when asked for by name, as
  // the second call does.
  std::vector<std::string> plain = lda::child_environment();
  std::vector<std::string> with_home = lda::child_environment({"LDAPHOME"});
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("HTTP_COOKIE");
  ::unsetenv("KRB5_CONFIG");
  ::unsetenv("LDAPHOME");
  // rfind with position 0 can match at the start of the string only, which makes this a prefix
  // test: "PATH=/" accepts a PATH that begins with a slash, whatever follows.
  const auto has = [](const std::vector<std::string>& env, const std::string& prefix) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  const std::pair<const char*, bool> cases[] = {
      {"HTTP_COOKIE=", false}, {"LC_MESSAGES=C", true}, {"KRB5_CONFIG=/etc/krb5.conf", true},
      {"LDAPHOME=", false},    {"PATH=/", true},
  };
  for (const auto& [prefix, present] : cases) EXPECT_EQ(has(plain, prefix), present) << prefix;
  EXPECT_TRUE(has(with_home, "LDAPHOME=/opt/home"));
  // One element more than there are variables, as exec expects a null pointer at the end of the
  // array.
  std::vector<char*> array = lda::environment_array(plain);
  EXPECT_EQ(array.size(), plain.size() + 1);
  EXPECT_EQ(array.back(), nullptr);
}

TEST(ChildProcess, AClosedPeerIsAnErrorNotADeath) {
  // Without this call the write below would raise SIGPIPE, whose default action ends the whole
  // test program; with it the write returns -1 and sets EPIPE.
  lda::ignore_broken_pipes();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(SecureFile, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir.file("conf");
  write(target, "precious\n");
  // The limit is set in a child because an unprivileged process cannot raise a hard limit again,
  // and every later test would otherwise run under 16 bytes.
  pid_t pid = fork();
  if (pid == 0) {
    // A tiny file size limit stands for a full disk.
    struct rlimit lim = {16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    // By default this signal ends the process at the first write past the limit. Ignored, it lets
    // that write fail with EFBIG, which arrives here as a std::system_error.
    signal(SIGXFSZ, SIG_IGN);
    try {
      lda::write_file_atomically(target, std::string(4096, 'x'));
      _exit(0);
    } catch (const std::system_error&) {
      // Leaving by _exit skips the destructors, so the child does not remove the temporary folder
      // that the parent still has to inspect. Status 3 means refused as expected, 0 that the write
      // went through.
      _exit(3);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(lda::read_whole_file(target), "precious\n");
  // Only the old file may remain, so the partly written temporary file must have been removed on
  // the failure path.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// What a tool run as root writes into a home takes the home's owner: a new file or folder
// its folder's, a replaced file its own; links are not followed, and root's own folders
// keep root's files.
TEST(SecureFile, RootsWritesKeepTheHomesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  const uid_t uid = 65534;  // nobody
  const gid_t gid = 65534;
  TempDir dir;
  const std::string home = dir.file("home");
  fs::create_directories(home + "/var/db");
  write(home + "/var/db/data", "x");
  // The link points to a file of root's outside the home; its owner is taken before and after to
  // show that the walk changed the link and not the target.
  fs::create_symlink("/etc/hostname", home + "/var/db/link");
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
  ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
  struct stat before;
  ASSERT_EQ(stat("/etc/hostname", &before), 0);

  lda::keep_folder_owner(home + "/var");
  lda::write_file_atomically(home + "/new.conf", "new\n", 0600);
  write(home + "/theirs", "old\n");
  // An owner unlike that of the folder, 1234 against 65534, tells "the replaced file's own owner"
  // from "the folder's owner" in the table below.
  ASSERT_EQ(chown((home + "/theirs").c_str(), 1234, 1234), 0);
  lda::write_file_atomically(home + "/theirs", "new\n");
  lda::write_file_atomically(dir.file("roots"), "x");
  lda::keep_folder_owner(dir.file("roots"));

  const std::tuple<std::string, uid_t, gid_t> cases[] = {
      {home + "/var", uid, gid},          {home + "/var/db", uid, gid},
      {home + "/var/db/data", uid, gid},  {home + "/var/db/link", uid, gid},
      {home + "/new.conf", uid, gid},     {home + "/theirs", 1234, 1234},
      {dir.file("roots"), 0, 0},
  };
  for (const auto& [path, owner, group] : cases) {
    struct stat st;
    // lstat looks at the link itself; stat would report the owner of /etc/hostname for that row.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, owner) << path;
    EXPECT_EQ(st.st_gid, group) << path;
  }
  struct stat after;
  ASSERT_EQ(stat("/etc/hostname", &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid) << "a link's target is never given away";
}

// A root run writing into a folder another user owns: whatever that user planted under the
// name (a link to a file of root's, a link to where a new file would appear, a second name
// of root's file, a FIFO) is replaced or refused, never written through, and never blocks;
// what root makes there is the folder owner's from the start.
TEST(SecureFile, RootNeverWritesThroughWhatAnotherUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a folder of another user";
  TempDir dir;
  const std::string outside = dir.file("outside");  // root's own
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  const std::string victim = outside + "/victim";
  write(victim, "root's\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string home = dir.file("home");
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const std::string name = home + "/target";

  const auto fd_writer = [](int flags) {
    // The flags are captured by value because the returned function is called long after this
    // frame is gone.
    return [flags](const std::string& path) {
      const int fd = lda::open_regular_file(path, flags);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
      const bool written = ::write(fd, "new\n", 4) == 4;
      close(fd);
      if (!written) throw std::system_error(EIO, std::generic_category(), path);
    };
  };
  const std::pair<const char*, std::function<void(const std::string&)>> writers[] = {
      {"write_file_atomically", [](const std::string& p) { lda::write_file_atomically(p, "new\n", 0600); }},
      {"NewFile",
       [](const std::string& p) {
         lda::NewFile file(p, 0600);
         file.write("new\n");
         file.commit();
       }},
      {"open_regular_file, truncating", fd_writer(O_WRONLY | O_CREAT | O_TRUNC)},
      {"open_regular_file, appending", fd_writer(O_WRONLY | O_CREAT | O_APPEND)},
      {"open_regular_stream",
       [](const std::string& p) {
         std::FILE* file = lda::open_regular_stream(p, "a");
         if (file == nullptr) throw std::system_error(errno, std::generic_category(), p);
         std::fputs("new\n", file);
         std::fclose(file);
       }},
  };
  // What is planted, and whether a file of root's stands there (a replacement keeps its
  // owner).
  const std::tuple<const char*, std::function<void()>, bool> plantings[] = {
      {"a link to root's file", [&] { fs::create_symlink(victim, name); }, false},
      {"a link to a new file outside", [&] { fs::create_symlink(outside + "/made", name); }, false},
      {"a second name of root's file", [&] { fs::create_hard_link(victim, name); }, true},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }, false},
      {"nothing", [] {}, false},
  };
  // Five writers meet five plantings, 25 combinations, and each one must leave the folder empty
  // for the next.
  for (const auto& [writer, write_to] : writers) {
    for (const auto& [planted, plant, roots] : plantings) {
      const std::string what = std::string(writer) + " over " + planted;
      plant();
      // The planted object is handed to the other user, except for the second name of root's file:
      // a hard link shares its inode, so changing its owner would give the victim itself away.
      // symlink_status is needed because one link points to nothing.
      if (!roots && fs::exists(fs::symlink_status(name))) {
        ASSERT_EQ(lchown(name.c_str(), 65534, 65534), 0);
      }
      try {
        write_to(name);
      } catch (const std::system_error&) {
        // Refused: equally sound.
      }
      EXPECT_EQ(lda::read_whole_file(victim), "root's\n") << what;
      struct stat st;
      ASSERT_EQ(stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << what;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << what;
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/made"))) << what;
      // This picks the cases where the writer put a file of its own in place. A refused link or
      // FIFO is not a regular file, and a refused hard link still counts two names.
      if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        EXPECT_EQ(lda::read_whole_file(name), "new\n") << what;
        if (!roots) {
          EXPECT_EQ(st.st_uid, 65534u) << what << ": the folder owner's from the start";
        }
      }
      fs::remove(name);
      // Once the target name is gone the folder must be empty, which also proves that no writer
      // left a temporary file behind, whether it succeeded or refused.
      EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 0) << what;
    }
  }
}

// keep_folder_owner while the folder's owner swaps a folder below for a link to a folder
// of root's, over and over (rename with RENAME_EXCHANGE): no file outside is given away.
TEST(SecureFile, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a folder of another user";
  TempDir dir;
  // The swapper gives up root and must still be able to pass through this folder to reach the
  // home.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string outside = dir.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  for (int i = 0; i < 40; ++i) write(outside + "/root-only-" + std::to_string(i), "x");
  const std::string work = dir.file("home") + "/work";
  fs::create_directories(work + "/sub");
  for (int i = 0; i < 20; ++i) write(work + "/sub/load-" + std::to_string(i), "x");
  fs::create_symlink(outside, work + "/swap");
  // The work folder must belong to the swapper's user, since renaming needs write permission on
  // the parent. lchown changes the link and leaves the folder of root's behind it alone.
  for (const std::string& path : {dir.file("home"), work, work + "/sub", work + "/swap"})
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;

  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string a = work + "/sub", b = work + "/swap";
    // RENAME_EXCHANGE swaps both names in one step, so neither is ever missing during the walk.
    // The loop has no end of its own; the parent stops it with SIGKILL.
    for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  for (int walk = 0; walk < 2000; ++walk) lda::keep_folder_owner(work);
  kill(swapper, SIGKILL);
  // Waiting here makes sure the swapping is over before the owners are read, and leaves no zombie.
  waitpid(swapper, nullptr, 0);
  int given = 0;
  for (const auto& item : fs::directory_iterator(outside)) {
    struct stat st;
    ASSERT_EQ(lstat(item.path().c_str(), &st), 0);
    given += st.st_uid != 0 ? 1 : 0;
  }
  EXPECT_EQ(given, 0) << "files outside the folder given to its owner";
  // The walk still did its work, in the folder wherever the swapper left it.
  const std::string folder =
      fs::is_directory(fs::symlink_status(work + "/sub")) ? work + "/sub" : work + "/swap";
  struct stat st;
  ASSERT_EQ(lstat((folder + "/load-0").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

// A file the console's user cannot read (or else write) is named with the reason.
TEST(SecureFile, UnusableHomeFilesAreNamedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a file of another user";
  TempDir dir;
  const std::string home = dir.file("home");
  fs::create_directories(home + "/etc");
  fs::create_directories(home + "/var/httpd");
  write(home + "/etc/schema", "read only\n");
  write(home + "/etc/slapd32.conf", "secret\n");
  write(home + "/var/httpd/httpd.pid", "1\n");  // the web server's own, not looked at
  // Root owns this file and mode 0600 shuts everyone else out, while the schema with 0444 below
  // can be read but not written. That gives one file for each of the two messages.
  chmod((home + "/etc/slapd32.conf").c_str(), 0600);
  chmod((home + "/etc/schema").c_str(), 0444);
  chmod(dir.path().c_str(), 0755);
  for (const char* path : {"", "/etc", "/etc/schema", "/var", "/var/httpd"})
    ASSERT_EQ(chown((home + path).c_str(), 65534, 65534), 0) << path;
  // As the console's user (here nobody), in a child, as root sees every file.
  const auto seen = [&] {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const std::string text = lda::unusable_home_file(home);
      _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // The parent has to close its copy of the writing end, or the read loop below would never see
    // the end of the data.
    close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
  };
  EXPECT_EQ(seen(), "The file " + home + "/etc/slapd32.conf cannot be read by nobody: " +
                        "Permission denied (owner root, mode 0600). A program run as another " +
                        "user may have made it; give it back to the installation's owner.");
  // With the unreadable file given back, the next complaint surfaces. The report names one file at
  // a time, so the schema's missing write permission could not be seen before.
  ASSERT_EQ(chown((home + "/etc/slapd32.conf").c_str(), 65534, 65534), 0);
  EXPECT_NE(seen().find(home + "/etc/schema cannot be written by nobody: Permission denied"),
            std::string::npos);
  chmod((home + "/etc/schema").c_str(), 0644);
  // Empty although httpd.pid still belongs to root: that folder is left out of the check.
  EXPECT_EQ(seen(), "");
}

TEST(SecureFile, MissingDirectoryIsAnError) {
  EXPECT_THROW(lda::write_file_atomically("/nonexistent-dir/x", "y"), std::system_error);
  EXPECT_THROW(lda::read_whole_file("/nonexistent-dir/x"), std::system_error);
}

TEST(Secret, SecretsCompareWhole) {
  EXPECT_TRUE(lda::secrets_equal("secret", "secret"));
  EXPECT_FALSE(lda::secrets_equal("secret", "Secret"));
  EXPECT_FALSE(lda::secrets_equal("secret", "secret2"));
  EXPECT_FALSE(lda::secrets_equal("", "x"));
  EXPECT_TRUE(lda::secrets_equal("", ""));
}

TEST(Utf16, RoundTripsEveryPlaneAndRefusesMalformedText) {
  struct Case {
    const char* intent;
    std::string utf8;
    std::u16string utf16;  // empty with ok false: refused
    bool ok;
  };
  const Case cases[] = {
      {"ASCII", "cn=root", u"cn=root", true},
      {"two and three bytes", "M\xc3\xbcller \xe2\x82\xac", u"M\u00fcller \u20ac", true},
      {"beyond the BMP becomes a pair", "\xf0\x9f\x98\x80", u"\U0001F600", true},
      {"empty", "", u"", true},
      {"NUL inside", std::string("a\0b", 3), u"", false},
      {"overlong slash", "\xc0\xaf", u"", false},
      {"encoded surrogate (modified UTF-8)", "\xed\xa0\xbd\xed\xb8\x80", u"", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"", false},
      {"cut sequence", "\xe2\x82", u"", false},
      {"lone continuation", "\x80", u"", false},
  };
  for (const Case& c : cases) {
    std::optional<std::u16string> wide = lda::utf8_to_utf16(c.utf8);
    ASSERT_EQ(wide.has_value(), c.ok) << c.intent;
    // A refused text has no converted form to compare, so the round trip back to UTF-8 is tested
    // on accepted rows only.
    if (!c.ok) continue;
    EXPECT_EQ(*wide, c.utf16) << c.intent;
    EXPECT_EQ(lda::utf16_to_utf8(*wide), c.utf8) << c.intent;
  }
  EXPECT_FALSE(lda::utf16_to_utf8(u"a\xD83D").has_value()) << "unpaired high surrogate";
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_FALSE(lda::utf16_to_utf8(u"\xDE00" u"b").has_value()) << "lone low surrogate";
  // The explicit length of 2 keeps the NUL inside the string; built from the literal alone, it
  // would end after the "a".
  EXPECT_FALSE(lda::utf16_to_utf8(std::u16string(u"a\0", 2)).has_value()) << "NUL";
}

TEST(Hex, DecodesPairsAndRefusesOddLengthOrNonDigits) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"00ff7A", true, std::string("\x00\xff\x7a", 3)},
      {"abc", false, ""},
      {"0g", false, ""},
      {" 1", false, ""},
  };
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(lda::decode_hex(c.text, bytes), c.ok) << c.text;
    // On refusal the output string is left out of the comparison, so callers should rely on the
    // return value and not on what the string then holds.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  const std::string all = std::string("\x00\x0f\xa5\xff", 4);
  EXPECT_EQ(lda::lower_hex(all.data(), all.size()), "000fa5ff");
  std::string back;
  ASSERT_TRUE(lda::decode_hex(lda::lower_hex(all.data(), all.size()), back));
  EXPECT_EQ(back, all);
}
