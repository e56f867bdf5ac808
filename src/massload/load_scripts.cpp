#include "load_scripts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "clp.h"
#include "format_text.h"
#include "quarn.h"
#include "secure_file.h"
#include "store_attr_info.h"

extern char** environ;

namespace lda::massload {

namespace {

namespace fs = std::filesystem;

constexpr long kEntrySaveCount = 100000;
constexpr long kSaveCount = 500000;

// The prefix of the load files in the quarn commands: the directory and a "/".
std::string dir_prefix(const bkinfo& info) { return tmp_path(info, ""); }

std::string delimiter_text(const ScriptSettings& s) { return std::string(1, s.delimiter); }

// One line running quarn with the command text as its one argument, then the check.
std::string quarn_line(const std::string& command, const char* on_error) {
  return "quarn " + shell_quote(command) + " || " + on_error + " $?\n";
}

// The sh functions the main script ends in, written at its start: errorexit after a load,
// errorexit1 after connect, commit and terminate.
constexpr const char* kMainPrologue =
    "#!/bin/sh\n"
    "# Written by massload: loads the files of the temporary directory into the store.\n"
    "errorexit() {\n"
    "  RC=$1\n"
    "  echo \"$ATTR $LOAD_FAILED\" >> massload_status.tmp\n"
    "  cat \"$MSG\" >> quarnload.log 2>/dev/null\n"
    "  echo '!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!' >> quarnload.log\n"
    "  quarn terminate\n"
    "  echo \"$RC\" > quarnload.RC\n"
    "  exit \"$RC\"\n"
    "}\n"
    "errorexit1() {\n"
    "  RC=$1\n"
    "  quarn terminate\n"
    "  echo \"$RC\" > quarnload.RC\n"
    "  exit \"$RC\"\n"
    "}\n";

// When massload runs a script, one "quarn serve" process serves its quarn commands
// (run_script): the function quarn writes each to it on descriptor 8 and reads its exit
// code from descriptor 9. A command it cannot hand over (the process has ended) fails
// with 8. A script run by hand runs each command as a program of its own.
constexpr const char* kServedCommands =
    "if [ -n \"$QUARNSERVED\" ]; then\n"
    "  trap '' PIPE\n"
    "  quarn() {\n"
    "    printf '%s\\037%s\\037%s\\037%s\\n' \"$QUARNINSTANCE\" \"$QUARNSESSION\" "
    "\"$QUARN_FAULTS\" \"$*\" \\\n"
    "      >&8 || return 8\n"
    "    read -r QUARNRC <&9 || return 8\n"
    "    return \"$QUARNRC\"\n"
    "  }\n"
    "fi\n";

// The connection part both scripts begin with.
std::string connect_lines(const ScriptSettings& s, const bkinfo& status) {
  return "QUARNINSTANCE=" + shell_quote(s.instance) + "; export QUARNINSTANCE\n" +
         "QUARNSESSION=" + shell_quote(tmp_path(status, ".quarnsession")) +
         "; export QUARNSESSION\n" + "if [ -n \"$QUARNPATH\" ]; then PATH=\"$QUARNPATH:$PATH\"; " +
         "export PATH; fi\n" + kServedCommands;
}

std::string connect_command(const ScriptSettings& s, const char* on_error) {
  return "quarn connect to " + shell_quote(s.database) + " user " + shell_quote(s.user) +
         " using '%LOAD_DB_PASSWORD%'" + (on_error ? std::string(" || ") + on_error + " $?" : "") +
         "\n";
}

// The insert and restart commands of one load file.
struct FileCommands {
  std::string file;
  std::string table;             // qualified
  std::string tablespace_table;  // unqualified, for the tablespace query
  int state;
  std::string insert;
  std::string (*restart)(const ScriptSettings&, const bkinfo&, const std::string& file,
                         const std::string& table, const std::string& point);
};

std::string entry_restart(const ScriptSettings& s, const bkinfo& st, const std::string&,
                          const std::string& table, const std::string& point) {
  return format_text(
      "load from %sldap_entry of del lobs from \"%s\" modified by DELPRIORITYCHAR lobsinfile "
      "chardel%s restartcount %s warningcount 1 messages ldap_entry.restart.msgs restart into  "
      "%s %s",
      dir_prefix(st).c_str(), st.tmp_dir.c_str(), delimiter_text(s).c_str(), point.c_str(),
      table.c_str(), s.load_clause.c_str());
}

std::string desc_restart(const ScriptSettings& s, const bkinfo& st, const std::string& file,
                         const std::string& table, const std::string& point) {
  return format_text(
      "load from %s%s of del modified by DELPRIORITYCHAR chardel%s  restartcount %s "
      "warningcount 1 messages %s.restart.msgs restart into  %s %s",
      dir_prefix(st).c_str(), file.c_str(), delimiter_text(s).c_str(), point.c_str(), file.c_str(),
      table.c_str(), s.load_clause.c_str());
}

std::string aclsrc_restart(const ScriptSettings& s, const bkinfo& st, const std::string&,
                           const std::string& table, const std::string& point) {
  return format_text(
      "load from %saclsrc of del modified by DELPRIORITYCHAR chardel%s restartcount %s "
      "warningcount 1 messages aclsrc.restart.msgs restart into %s %s",
      dir_prefix(st).c_str(), delimiter_text(s).c_str(), point.c_str(), table.c_str(),
      s.load_clause.c_str());
}

std::string attribute_restart(const ScriptSettings& s, const bkinfo& st, const std::string& file,
                              const std::string& table, const std::string& point) {
  return format_text(
      "load from %s%s of del modified by DELPRIORITYCHAR chardel%s  restartcount %s "
      "warningcount 1 messages %s.restart.msgs restart into %s %s",
      dir_prefix(st).c_str(), file.c_str(), delimiter_text(s).c_str(), point.c_str(), file.c_str(),
      table.c_str(), s.load_clause.c_str());
}

std::string aclsrc_insert(const ScriptSettings& s, const bkinfo& st) {
  return format_text(
      "load from %saclsrc of del modified by DELPRIORITYCHAR chardel%s savecount %ld "
      "warningcount 1 messages aclsrc.msgs insert into %s %s %s",
      dir_prefix(st).c_str(), delimiter_text(s).c_str(), kSaveCount, s.source_table.c_str(),
      s.load_clause.c_str(), s.nolog_clause.c_str());
}

std::string unqualified(const std::string& table) {
  std::size_t dot = table.find('.');
  return dot == std::string::npos ? table : table.substr(dot + 1);
}

int wait_child(pid_t pid, int* wstatus) {
  while (::waitpid(pid, wstatus, 0) < 0)
    if (errno != EINTR) return -1;
  return 0;
}

// Waits for the child, calling tick once a second meanwhile. The child's end wakes the
// wait at once through its pidfd; without one (an older kernel) the wait looks every
// tenth of a second.
int wait_ticking(pid_t pid, int* wstatus, const std::function<void()>& tick) {
  using Clock = std::chrono::steady_clock;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    pid_t done = ::waitpid(pid, wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return -1;
    }
    Clock::time_point now = Clock::now();
    if (now >= next) {
      tick();
      next += std::chrono::seconds(1);
      if (next <= now) next = now + std::chrono::seconds(1);
      continue;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait_ms));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(wait_ms, 100)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return 0;
}

// The block of one file. 0, 1 or 80.
int file_block(const ScriptSettings& s, const bkinfo& st, const FileCommands& f,
               std::string* script) {
  *script += "\nATTR=" + shell_quote(f.file) + "\n";
  if (f.state == LOAD_SUCCEEDED) {
    *script += "echo \"$ATTR $LOAD_SUCCEEDED\" >> massload_status.tmp\n";
    return 0;
  }
  unsigned tablespace = QUARN_TABLESPACE_NORMAL;
  // A restart asks the store about every file not loaded: one killed in its load may still
  // be marked ready, and one whose load completed before a kill may be marked failed.
  if (s.restart) {
    int rc = get_tablespace_state(s.hdbc, f.tablespace_table, &tablespace);
    if (rc != 0) return 80;
    *script += format_text("TABSPACE_STATE=0x%X\n", tablespace);
  }
  if (tablespace == QUARN_TABLESPACE_NORMAL) {
    *script += "MSG=" + shell_quote(f.file + ".msgs") + "\n" + quarn_line(f.insert, "errorexit");
  } else {
    long count = 0;
    int point = get_restartcount(st, f.file, &count);
    *script += "MSG=" + shell_quote(f.file + ".restart.msgs") + "\n";
    std::string at;
    switch (point) {
      case RESTART_LOAD:
        at = std::to_string(count);
        break;
      case RESTART_BUILD:
        at = "B";
        break;
      case RESTART_DELETE:
        at = "D";
        break;
      case RESTART_LOAD_UNSURE:
        *script += quarn_line(f.restart(s, st, f.file, f.table, "B"), "errorexit");
        *script += "echo \"$ATTR $LOAD_SUCCEEDED\" >> massload_status.tmp\n\n";
        at = std::to_string(count);
        break;
      default:
        at = "1";
        break;
    }
    *script += quarn_line(f.restart(s, st, f.file, f.table, at), "errorexit");
  }
  *script += "echo \"$ATTR $LOAD_SUCCEEDED\" >> massload_status.tmp\n";
  return 0;
}

std::vector<FileCommands> system_files(const ScriptSettings& s, const bkinfo& st) {
  std::string p = dir_prefix(st);
  std::string d = delimiter_text(s);
  std::vector<FileCommands> files;
  files.push_back(
      {kEntryFile, s.entry_table, "LDAP_ENTRY", st.entry_state,
       format_text("load from %sldap_entry of del lobs from \"%s\" modified by DELPRIORITYCHAR "
                   "lobsinfile chardel%s savecount %ld warningcount 1 messages ldap_entry.msgs "
                   "insert into  %s %s %s",
                   p.c_str(), st.tmp_dir.c_str(), d.c_str(), kEntrySaveCount, s.entry_table.c_str(),
                   s.load_clause.c_str(), s.nolog_clause.c_str()),
       entry_restart});
  files.push_back(
      {kDescFile, s.desc_table, "LDAP_DESC", st.desc_state,
       format_text("load from %sldap_desc of del  modified by DELPRIORITYCHAR chardel%s  "
                   "savecount %ld warningcount 1 messages ldap_desc.msgs insert into  %s %s %s",
                   p.c_str(), d.c_str(), kSaveCount, s.desc_table.c_str(), s.load_clause.c_str(),
                   s.nolog_clause.c_str()),
       desc_restart});
  if (fs::exists(tmp_path(st, kGroupDescFile))) {
    files.push_back(
        {kGroupDescFile, s.grp_desc_table, "LDAP_GRP_DESC", st.grp_desc_state,
         format_text("load from %sldap_grp_desc of del modified by DELPRIORITYCHAR chardel%s  "
                     "savecount %ld warningcount 1 messages ldap_grp_desc.msgs replace into  %s "
                     "%s %s",
                     p.c_str(), d.c_str(), kSaveCount, s.grp_desc_table.c_str(),
                     s.load_clause.c_str(), s.nolog_clause.c_str()),
         desc_restart});
  }
  if (!s.fast_acl) {
    files.push_back({kAclSrcFile, s.source_table, "SRC", st.aclsrc_state, aclsrc_insert(s, st),
                     aclsrc_restart});
  }
  return files;
}

// Made new and renamed into place: a script a killed root run left behind (its owner root)
// is replaced by the owner's rerun, and a link planted under its name is never followed.
bool write_script(const std::string& path, const std::string& text) {
  try {
    lda::NewFile script(path, 0700);
    script.write(text);
    script.commit();
    return true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Cannot write the script %s: %s\n", path.c_str(),
                 e.code().message().c_str());
    return false;
  }
}

}  // namespace

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

struct AttributeWalk {
  const ScriptSettings* settings;
  const bkinfo* info;
  std::vector<FileCommands>* files;
};

int add_attribute(attr_info* a, void* argument) {
  auto* walk = static_cast<AttributeWalk*>(argument);
  if (a->ai_load_state == 0) return 0;
  const ScriptSettings& s = *walk->settings;
  if (!s.restart && a->ai_table_flag != 1) {
    int rc = create_attr_table(a, s.hdbc);
    if (rc != 0) {
      std::fprintf(stderr, "Cannot create Quarn table %s, massload aborted\n", a->ai_name);
      set_attr_table_flag(a, 2);
      return rc;
    }
    set_attr_table_flag(a, 1);
  }
  walk->files->push_back(
      {a->ai_name, a->ai_table, unqualified(a->ai_table), a->ai_load_state,
       format_text("load from %s%s of del modified by DELPRIORITYCHAR chardel%s savecount %ld "
                   "warningcount 1 messages %s.msgs insert into %s %s %s",
                   dir_prefix(*walk->info).c_str(), a->ai_name, delimiter_text(s).c_str(),
                   kSaveCount, a->ai_name, a->ai_table, s.load_clause.c_str(),
                   s.nolog_clause.c_str()),
       attribute_restart});
  return 0;
}

}  // namespace

int create_load_tables_script(const ScriptSettings& settings, const bkinfo& info,
                              const std::string& script_path) {
  std::string script = kMainPrologue + connect_lines(settings, info);
  script += "RC=0\nLOAD_FAILED=102\nLOAD_SUCCEEDED=103\n";
  // Only a rerun in a kept directory finds these: a fresh one needs no rm process.
  for (const char* file : {"massload_status.tmp", "quarnload.RC"})
    script += format_text("if [ -e %s ] || [ -h %s ]; then rm -f %s; fi\n", file, file, file);
  script += connect_command(settings, "errorexit1") + "\n";
  std::vector<FileCommands> files = system_files(settings, info);
  AttributeWalk walk{&settings, &info, &files};
  // The attribute tables a fresh run makes commit together, once: a table made before a
  // failure is kept, as it would be on its own.
  const bool one_transaction = !settings.restart && settings.hdbc != nullptr;
  if (one_transaction) DBXSetConnectOption(settings.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF);
  int walked = attr_info_apply(add_attribute, &walk);
  if (one_transaction &&
      DBXSetConnectOption(settings.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_ON) != DBX_SUCCESS) {
    std::fprintf(stderr, "Cannot commit the attribute tables made for the load.\n");
    if (walked == 0) walked = 80;
  }
  if (walked != 0) return walked;
  for (const FileCommands& f : files) {
    int rc = file_block(settings, info, f, &script);
    if (rc != 0) return rc;
  }
  script += "\nquarn commit || errorexit1 $?\n\nquarn terminate || errorexit1 $?\n\n";
  script += "echo \"$RC\" > quarnload.RC\nexit 0\n";
  return write_script(script_path, script) ? 0 : 1;
}

int create_acl_script(const ScriptSettings& settings, const bkinfo& info, int file_flags,
                      const std::string& script_path) {
  std::string script = "#!/bin/sh\n# Written by massload: loads the access-control files.\n";
  script += connect_lines(settings, info);
  script += "fail() {\n  RC=$1\n  quarn terminate\n  exit \"$RC\"\n}\n";
  script += connect_command(settings, "exit") + "\n";
  script += "ATTR=aclsrc\nMSG=aclsrc.msgs\n" + quarn_line(aclsrc_insert(settings, info), "fail");
  const std::pair<const char*, int> files[] = {{"aclperm", ACLPERM_FILE},
                                               {"aclprop", ACLPROP_FILE},
                                               {"entryowner", ENTRYOWNER_FILE},
                                               {"ownerprop", OWNERPROP_FILE}};
  for (const auto& [file, flag] : files) {
    if ((file_flags & flag) == 0) continue;
    script += format_text("\nATTR=%s\nMSG=%s.msgs\n", file, file);
    script += quarn_line(
        format_text("load from %s%s of del modified by DELPRIORITYCHAR chardel%s savecount %ld "
                    "warningcount 1 messages %s.msgs insert into %s.%s %s %s",
                    dir_prefix(info).c_str(), file, delimiter_text(settings).c_str(), kSaveCount,
                    file, settings.user.c_str(), file, settings.load_clause.c_str(),
                    settings.nolog_clause.c_str()),
        "fail");
  }
  script += "quarn commit || fail $?\nquarn terminate || exit $?\nexit 0\n";
  return write_script(script_path, script) ? 0 : 1;
}

namespace {

void error_report(const quarn_status& status) {
  if (status.code == 0) return;
  std::printf("--- error report ---\nERROR occurred : %s.\nSQLCODE : %ld\n",
              "SINGLE TABLESPACE QUERY", static_cast<long>(status.code));
  char text[1024];
  if (quarn_message_text(text, sizeof text, 80, &status) > 0) std::printf("%s", text);
  if (quarn_sqlstate_text(text, sizeof text, 80, &status) > 0) std::printf("\n%s", text);
  std::printf("--- end error report ---\n");
  if (status.code > 0) std::printf("WARNING - CONTINUING PROGRAM WITH WARNINGS!\n");
}

}  // namespace

int get_tablespace_state(DBXHDBC hdbc, const std::string& table, unsigned* state) {
  DBXHSTMT stmt = nullptr;
  int rc = DBXAllocStmt(hdbc, &stmt);
  if (rc != DBX_SUCCESS) return dbx_to_ldap(rc);
  char name[129] = {};
  std::snprintf(name, sizeof name, "%s", table.c_str());
  int32_t id = 0;
  rc = DBXPrepare(stmt, "SELECT TBSPACEID FROM SYSCAT.TABLES WHERE TABNAME = ?", DBX_NTS);
  if (rc == DBX_SUCCESS)
    rc = DBXBindParameter(stmt, 1, DBX_PARAM_INPUT, DBX_C_CHAR, DBX_SQL_VARCHAR, 128, 0, name, 0,
                          nullptr, 0);
  long indicator = 0;
  if (rc == DBX_SUCCESS) rc = DBXBindCol(stmt, 1, DBX_C_LONG, &id, 0, &indicator, 0);
  if (rc == DBX_SUCCESS) rc = DBXExecute(stmt, 0);
  if (rc == DBX_SUCCESS) rc = DBXFetch(stmt, 0);
  DBXFreeStmt(stmt, DBX_DROP);
  if (rc != DBX_SUCCESS) return dbx_to_ldap(rc);
  quarn_status status{};
  quarn_tablespace_query query{};
  std::snprintf(query.version, sizeof query.version, "%s", QUARN_TABLESPACE_VERSION);
  quarn_single_tablespace_query(&status, static_cast<uint32_t>(id), &query, 65533);
  error_report(status);
  if (status.code < 0) return dbx_to_ldap(DBX_ERROR);
  *state = query.state;
  return 0;
}

namespace {

// The quarn program the script would run: the one in QUARNPATH when it is set, else the
// first in PATH; empty when there is none.
std::string quarn_program() {
  std::string dirs;
  if (const char* quarn_path = std::getenv("QUARNPATH"); quarn_path && *quarn_path)
    dirs = std::string(quarn_path) + ":";
  if (const char* path = std::getenv("PATH")) dirs += path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string program = (dir.empty() ? std::string(".") : dir) + "/quarn";
    if (::access(program.c_str(), X_OK) == 0) return program;
    start = end + 1;
  }
  return {};
}

// A root load whose work folder belongs to another user (an installed home's owner) runs
// its scripts and the quarn server as that user: they write into that folder by names its
// owner can change (the shell's redirections, the messages files), and what they make
// there is that owner's from the start. The words that go before the program: none for
// any other run.
std::vector<std::string> as_folder_owner(const std::string& directory) {
  struct stat st {};
  if (::geteuid() != 0 || ::stat(directory.c_str(), &st) != 0 || st.st_uid == 0) return {};
  // The change of user clears the parent-death signal spawn_tied set: setpriv sets it
  // again after it, so that the loader still dies with massload.
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(st.st_uid),
          "--regid=" + std::to_string(st.st_gid), "--clear-groups", "--pdeathsig", "SIGKILL",
          "--"};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are numbered 10 or higher, so that moving them to the descriptors the
// children use (0, 3, 8, 9) never overwrites another of them.
bool high_pipe(int fds[2]) {
  int low[2];
  if (::pipe2(low, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::fcntl(low[i], F_DUPFD_CLOEXEC, 10);
    ::close(low[i]);
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  close_fd(fds[0]);
  close_fd(fds[1]);
  return false;
}

// A descriptor of this process moved to the number a child uses.
struct FdMove {
  int from;
  int to;
};

// Starts program in directory with argv, envp and the descriptors moved, as posix_spawn
// would, except that the child is killed as soon as this process dies: a script or a quarn
// server must never go on loading for a massload that is gone (a rerun finishes the load,
// restarting where the store's load program stopped). 0 and *pid, or the errno of what
// failed (the fork, or the child's set-up or exec).
int spawn_tied(const std::string& program, char* const argv[], char* const envp[],
               const std::vector<FdMove>& moves, const std::string& directory, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec: other threads may hold locks.
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && ::getppid() != parent) error = ESRCH;  // the parent died already
    for (const FdMove& m : moves) {
      if (error != 0) break;
      if (m.from == m.to ? ::fcntl(m.to, F_SETFD, 0) != 0 : ::dup2(m.from, m.to) < 0)
        error = errno;
    }
    if (error == 0 && ::chdir(directory.c_str()) != 0) error = errno;
    if (error == 0) {
      ::execve(program.c_str(), argv, envp);
      error = errno;
    }
    ssize_t written = ::write(report[1], &error, sizeof error);
    (void)written;
    _exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ECHILD;
  }
  *pid = child;
  return 0;
}

// The environment of this process without the variables only a script's shell gets.
std::vector<std::string> script_environment() {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LOAD_DB_PASSWORD=", 17) != 0 && std::strncmp(*e, "QUARNSERVED=", 12) != 0)
      env_text.emplace_back(*e);
  return env_text;
}

std::vector<char*> pointers(std::vector<std::string>& text) {
  std::vector<char*> p;
  for (std::string& e : text) p.push_back(e.data());
  p.push_back(nullptr);
  return p;
}

// Whether nothing waits to be read on fd.
bool nothing_to_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

ScriptServer::~ScriptServer() { stop(); }

bool ScriptServer::start(const std::string& directory) {
  if (pid_ > 0) return true;
  std::string program = quarn_program();
  if (program.empty()) return false;
  int requests[2] = {-1, -1};
  int results[2] = {-1, -1};
  if (!high_pipe(requests)) return false;
  if (!high_pipe(results)) {
    close_fd(requests[0]);
    close_fd(requests[1]);
    return false;
  }
  // The server gets the environment without the password, which only a shell has.
  std::vector<std::string> env_text = script_environment();
  std::vector<char*> envp = pointers(env_text);
  std::vector<std::string> words = as_folder_owner(directory);
  words.insert(words.end(), {program, "serve"});
  std::vector<char*> argv = pointers(words);
  // It runs in the directory of the load files, where the commands name their messages
  // files; this process, whose other threads may be working, keeps its own.
  pid_t pid = -1;
  int rc = spawn_tied(words[0], argv.data(), envp.data(),
                      {{requests[0], STDIN_FILENO}, {results[1], lda::quarn::kServeResultFd}},
                      directory, &pid);
  close_fd(requests[0]);
  close_fd(results[1]);
  if (rc != 0) {
    close_fd(requests[1]);
    close_fd(results[0]);
    return false;
  }
  pid_ = pid;
  commands_ = requests[1];
  results_ = results[0];
  return true;
}

void ScriptServer::stop() {
  // The server ends when its requests close.
  close_fd(commands_);
  close_fd(results_);
  if (pid_ > 0) {
    int status = 0;
    wait_child(pid_, &status);
  }
  pid_ = -1;
}

void ScriptServer::script_ended(bool clean) {
  // A script that ended cleanly has read the answer to each of its commands. After any
  // other end an answer may still be on its way, which the next script would take for the
  // answer to its own first command: that server goes, and the next script gets a new one.
  if (pid_ > 0 && !(clean && nothing_to_read(results_))) stop();
}

int run_script(const std::string& script_path, const std::string& directory,
               const std::string& password, const std::function<void()>& every_second,
               ScriptServer* server) {
  ScriptServer own;
  if (server == nullptr) server = &own;
  // When no server can be started, the script runs each command as a program.
  const bool served = server->start(directory);
  std::vector<std::string> env_text = script_environment();
  env_text.push_back("LOAD_DB_PASSWORD=" + password);
  if (served) env_text.push_back("QUARNSERVED=1");
  std::vector<char*> envp = pointers(env_text);
  std::vector<std::string> words = as_folder_owner(directory);
  words.insert(words.end(), {"/bin/sh", script_path});
  std::vector<char*> argv = pointers(words);
  std::vector<FdMove> moves;
  if (served) moves = {{server->commands_, 8}, {server->results_, 9}};
  // The shell runs in the directory of the load files; this process keeps its own.
  pid_t pid = 0;
  int rc = spawn_tied(words[0], argv.data(), envp.data(), moves, directory, &pid);
  int wstatus = 0;
  int waited = rc != 0        ? -1
               : every_second ? wait_ticking(pid, &wstatus, every_second)
                              : wait_child(pid, &wstatus);
  const bool clean = waited == 0 && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  server->script_ended(clean);
  if (waited != 0) return -1;
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + WTERMSIG(wstatus);
}

int rm_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;  // nothing to remove
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s is not a directory; it is not removed.\n", path.c_str());
    return 1;
  }
  if (::lstat((path + "/" + kTmpDirMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s was not made by massload (it has no %s file); it is not removed.\n",
                 path.c_str(), kTmpDirMarker);
    return 1;
  }
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links themselves, never what they point at
  if (ec) {
    std::fprintf(stderr, "Cannot remove %s: %s\n", path.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

int create_tmp_directory(const std::string& path) {
  int rc = rm_dir(path);
  if (rc != 0) return rc;
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && fs::create_directories(parent, ec)) lda::keep_folder_owner(parent);
  if (::mkdir(path.c_str(), 0700) != 0) {
    std::fprintf(stderr, "mkdir [%s] failed, rc=%d\n", path.c_str(), errno);
    return 1;
  }
  int fd = ::open((path + "/" + kTmpDirMarker).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::close(fd) != 0) {
    std::fprintf(stderr, "Cannot make %s/%s: %s\n", path.c_str(), kTmpDirMarker,
                 std::strerror(errno));
    return 1;
  }
  lda::keep_folder_owner(path);
  if (::chdir(path.c_str()) != 0) {
    std::fprintf(stderr, "Cannot enter %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace lda::massload
