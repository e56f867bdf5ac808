// The error log through srvadmin and the audit log as a file: order, size limit, levels,
// and paths that must stay inside the installation home.
#include <fcntl.h>
#include <unistd.h>

#include "entries_fixture.h"
#include "secure_file.h"

namespace {

using lda::model::LogKind;

class Logs : public EntriesTest {
 protected:
  // A file of exactly size bytes of short lines.
  std::string makeFile(const std::string& name, long long size) {
    std::string path = home_ + "/var/ldap/" + name;
    std::ofstream out(path);
    std::string line(99, 'x');
    line += '\n';
    long long written = 0;
    while (written + 100 <= size) {
      out << line;
      written += 100;
    }
    out << std::string(static_cast<size_t>(size - written), 'y');
    return path;
  }
};

TEST_F(Logs, ErrorLogComesBackNewestFirst) {
  srvadmin_double::state().error_log = {"first", "second", "third"};
  std::vector<std::string> lines;
  LDAErrorLog::theErrorLog()->getErrorLog(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"third", "second", "first"}));
  // Through the base class, as the log views hold it.
  LDALog* log = LDAErrorLog::theErrorLog();
  lines.clear();
  log->getLog(lines);
  EXPECT_EQ(lines.front(), "third");
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);
}

TEST_F(Logs, ErrorLogFailures) {
  srvadmin_double::script("slapd_read_error_log", SLAPD_ERRLOG_MISSING);
  std::vector<std::string> lines;
  try {
    LDAErrorLog::theErrorLog()->getErrorLog(lines);
    FAIL();
  } catch (const LDAPAPIError2& e) {
    EXPECT_EQ(e.resultCode(), 70);
    EXPECT_EQ(e.errorId(), 94u);
  }
  srvadmin_double::script("slapd_read_error_log", SLAPD_FAILED);
  EXPECT_THROW(LDAErrorLog::theErrorLog()->getErrorLog(lines), LDAPAPIError);
  srvadmin_double::script("slapd_read_error_log", 0);

  srvadmin_double::state().error_log = {"line"};
  LDAErrorLog::theErrorLog()->clearLog();
  EXPECT_EQ(srvadmin_double::calls("slapd_log_clear"), 1);
}

TEST_F(Logs, ErrorLogPathAndLevel) {
  LDAErrorLog* log = LDAErrorLog::theErrorLog();
  log->setPath("/var/ldap/slapd.errors");
  EXPECT_EQ(log->getPath(), "/var/ldap/slapd.errors");
  const std::pair<LDAErrorLog::Level, int> levels[] = {
      {LDAErrorLog::low, 0}, {LDAErrorLog::medium, 1}, {LDAErrorLog::high, 2}};
  for (const auto& [level, library] : levels) {
    log->setLevel(level);
    EXPECT_EQ(srvadmin_double::state().log_level, library);
    EXPECT_EQ(log->getLevel(), level);
  }
  EXPECT_THROW(log->setLevel(static_cast<LDAErrorLog::Level>(4)), IInvalidParameter);
  srvadmin_double::state().log_level = 7;
  EXPECT_THROW(log->getLevel(), IInvalidParameter);
}

TEST_F(Logs, ErrorLogOutsideTheHomeIsNeitherReadNorCleared) {
  srvadmin_double::state().error_log_path = home_ + "/../elsewhere.log";
  std::vector<std::string> lines;
  EXPECT_THROW(LDAErrorLog::theErrorLog()->getErrorLog(lines), LDAPError);
  EXPECT_THROW(LDAErrorLog::theErrorLog()->clearErrorLog(), LDAPError);
  EXPECT_EQ(srvadmin_double::calls("slapd_read_error_log"), 0);
  EXPECT_EQ(srvadmin_double::calls("slapd_log_clear"), 0);
}

TEST_F(Logs, AuditLogSizeLimit) {
  makeFile("exact.log", kLogSizeLimit);
  std::vector<std::string> lines;
  LDAAuditLog("/var/ldap/exact.log").getLog(lines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kLogSizeLimit / 100 + 1));  // and a short last

  // A larger log: the whole lines of its newest kLogSizeLimit bytes, the last one first
  // read whole, the part line before them left out.
  const std::string over = makeFile("over.log", 3 * kLogSizeLimit + 50);
  std::ofstream(over, std::ios::app) << "\nnewest line\n";
  lines.clear();
  LDAAuditLog log("/var/ldap/over.log");
  const LDALogText text = log.readLog();
  EXPECT_EQ(text.fileBytes(), 3 * kLogSizeLimit + 50 + 13);
  EXPECT_EQ(text.olderBytes(), 2 * kLogSizeLimit + 50 + 13);
  ASSERT_GT(text.size(), 2u);
  EXPECT_EQ(text[text.size() - 1], "newest line");
  EXPECT_EQ(text[text.size() - 2], std::string((3 * kLogSizeLimit + 50) % 100, 'y'));
  EXPECT_EQ(text[0], std::string(99, 'x'));  // whole, not the tail of a line
  EXPECT_NEAR(static_cast<double>(text.size()), kLogSizeLimit / 100.0, 2.0);
}

TEST_F(Logs, AuditLogPathsAndMissingFiles) {
  EXPECT_EQ(LDAAuditLog::pathOf("/var/audit.log"), home_ + "/var/audit.log");
  EXPECT_EQ(LDAAuditLog::pathOf(home_ + "/var/audit.log"), home_ + "/var/audit.log");

  std::ofstream(home_ + "/var/ldap/audit.log") << "one\r\ntwo\n";
  std::vector<std::string> lines;
  LDAAuditLog(home_ + "/var/ldap/audit.log").getLog(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

  lines.clear();
  LDAAuditLog("/var/ldap/none.log").getLog(lines);  // missing: no lines, no error
  LDAAuditLog("/no/such/directory/audit.log").getLog(lines);
  LDAAuditLog("").getLog(lines);
  EXPECT_TRUE(lines.empty());
  LDAAuditLog("/var/ldap/audit.log").clearLog();  // never cleared
  EXPECT_EQ(slurp(home_ + "/var/ldap/audit.log"), "one\r\ntwo\n");
}

// The text read keeps its lines as views: they must outlive moves of the text (a short
// text lives inside a string object), and the library's list goes back exactly once.
TEST_F(Logs, LogTextKeepsItsLinesAcrossMoves) {
  std::ofstream(home_ + "/var/ldap/short.log") << "a\r\n\nbc";
  LDALogText audit = LDAAuditLog("/var/ldap/short.log").readLog();
  LDALogText moved = std::move(audit);
  LDALogText assigned;
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), 3u);
  EXPECT_EQ(assigned[0], "a");
  EXPECT_EQ(assigned[1], "");
  EXPECT_EQ(assigned[2], "bc");
  EXPECT_TRUE(audit.empty());
  EXPECT_TRUE(moved.empty());

  srvadmin_double::state().error_log = {"first", "second", "third"};
  {
    LDALogText errors = LDAErrorLog::theErrorLog()->readLog();
    LDALogText kept = std::move(errors);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], "third");
    EXPECT_EQ(kept[2], "first");
    EXPECT_EQ(srvadmin_double::outstanding_lists(), 1);
    kept = LDAErrorLog::theErrorLog()->readLog();  // the first list goes back here
    EXPECT_EQ(srvadmin_double::outstanding_lists(), 1);
    EXPECT_EQ(kept.release(), 0);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept.release(), 0);  // nothing held: nothing given back twice
  }
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);
  EXPECT_EQ(srvadmin_double::calls("slapd_free_errors"), 2);
}

TEST_F(Logs, AuditLogOutsideTheHomeIsRefused) {
  TempDir outsideDir("lda_outside_");
  ASSERT_FALSE(outsideDir.path().empty());
  const std::string outside = outsideDir.path();
  std::ofstream(outside + "/secret.log") << "not for the web\n";
  ::symlink((outside + "/secret.log").c_str(), (home_ + "/var/ldap/link.log").c_str());
  ::symlink(outside.c_str(), (home_ + "/var/ldap/linkdir").c_str());

  std::string name = std::filesystem::path(outside).filename().string();
  for (const std::string& path :
       {"/var/../../" + name + "/secret.log",            // ".." out of the home
        home_ + "/var/../../" + name + "/secret.log",    // the same written in full
        std::string("/var/ldap/link.log"),               // a link out
        std::string("/var/ldap/linkdir/secret.log")}) {  // a directory link out
    std::vector<std::string> lines;
    try {
      LDAAuditLog(path).getLog(lines);
      ADD_FAILURE() << "read " << path;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.errorId(), 95u) << path;
    }
    EXPECT_TRUE(lines.empty()) << path;
  }
  // A path beginning with "/" names a file below the home, never the outside one.
  std::vector<std::string> lines;
  LDAAuditLog(outside + "/secret.log").getLog(lines);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(LDALog::locateWithinHome("/var/ldap/link.log", LogKind::audit));
  EXPECT_TRUE(LDALog::locateWithinHome("/var/ldap/new.log", LogKind::audit));
}

// The installation's own files are never read or cleared as a log, whatever path the
// configuration names, also through a link.
TEST_F(Logs, TheInstallationsOwnFilesAreNeverALog) {
  for (const char* folder : {"webk", "web/html", "etc"})
    std::filesystem::create_directories(home_ + "/" + folder);
  std::ofstream(home_ + "/webk/webk") << " 0x01\n";
  std::ofstream(home_ + "/etc/slapd.conf.keep") << "zorvex-slapdAdminPW: x\n";
  ::symlink((home_ + "/etc/slapd.conf.keep").c_str(), (home_ + "/var/ldap/conf.log").c_str());
  for (const std::string& path : {std::string("/webk/webk"), std::string("/etc/slapd.conf.keep"),
                                  std::string("/web/html/page.htm"),
                                  std::string("/var/ldap/conf.log"), home_ + "/webk/webk"}) {
    EXPECT_FALSE(LDALog::locateWithinHome(path, LogKind::error)) << path;
    srvadmin_double::state().error_log_path = path;
    LDAErrorLog::resetForTesting();
    EXPECT_THROW(LDAErrorLog::theErrorLog()->clearErrorLog(), LDAPError) << path;
    std::vector<std::string> lines;
    EXPECT_THROW(LDAAuditLog(path).getLog(lines), LDAPError) << path;
  }
  EXPECT_EQ(srvadmin_double::calls("slapd_log_clear"), 0);
  EXPECT_EQ(lda::read_whole_file(home_ + "/webk/webk"), " 0x01\n");
  EXPECT_TRUE(LDALog::locateWithinHome(home_ + "/var/ldap/slapd.errors", LogKind::error));
}

// The files the installation writes below var/: a log path may name its own log's default
// file and no other, and the log views then refuse to read or clear it.
TEST_F(Logs, ALogPathNamesOnlyItsOwnDefaultFile) {
  const std::string journal = home_ + "/var/ldap/restore.journal";
  std::ofstream(journal) << "#Restore journal#\nstate: staging\ndirectory: /b\n";
  struct Case {
    const char* path;
    LogKind kind;
    bool allowed;
  } cases[] = {
      {"/var/ldap/slapd.errors", LogKind::error, true},
      {"/var/audit.log", LogKind::audit, true},
      {"/var/ldap/slapd.errors", LogKind::audit, false},
      {"/var/audit.log", LogKind::error, false},
      {"/var/ldap/restore.journal", LogKind::error, false},
      {"/var/ldap/restore.journal", LogKind::audit, false},
      {"/var/ldap/restore.lock", LogKind::error, false},
      {"/var/ldap/Export_LDIF.out", LogKind::error, false},
      {"/var/quarn/LDAPQUARN/ldapquarn.lock", LogKind::audit, false},
      {"/var/ldap/other.errors", LogKind::error, true},
      // A folder or a FIFO is no log file: the server could not write it, the view would
      // wait on the FIFO.
      {"/var/ldap", LogKind::error, false},
      {"/var/ldap/", LogKind::audit, false},
      {"/var", LogKind::error, false},
      {"/var/ldap/fifo.log", LogKind::error, false},
  };
  ASSERT_EQ(::mkfifo((home_ + "/var/ldap/fifo.log").c_str(), 0600), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(LDALog::isAllowedPath(c.path, c.kind), c.allowed)
        << c.path << " as the " << (c.kind == LogKind::error ? "error" : "audit") << " log";
  }
  // The error log the configuration names is the server's: the audit log's path may not
  // name it, the error log's keeps it.
  srvadmin_double::state().error_log_path = "/var/ldap/other.errors";
  EXPECT_FALSE(LDALog::isAllowedPath("/var/ldap/other.errors", LogKind::audit));
  EXPECT_FALSE(LDALog::isAllowedPath("/var/ldap//other.errors", LogKind::audit));
  EXPECT_TRUE(LDALog::isAllowedPath("/var/ldap/other.errors", LogKind::error));
  srvadmin_double::state().error_log_path = "/var/ldap/restore.journal";
  LDAErrorLog::resetForTesting();
  EXPECT_THROW(LDAErrorLog::theErrorLog()->clearErrorLog(), LDAPError);
  EXPECT_EQ(srvadmin_double::calls("slapd_log_clear"), 0);
  EXPECT_EQ(lda::read_whole_file(journal), "#Restore journal#\nstate: staging\ndirectory: /b\n");
}

}  // namespace
