// taskrunner on a home of its own: it runs the stored command without a shell (a test
// program sees its arguments byte for byte), records the exit code, hands a secret
// option's value over in the environment only, refuses records it must not run, and
// cancels a program with its children on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "secure_file.h"
#include "taskstate.h"

extern char** environ;

namespace {

using namespace lda::taskstate;

class TaskRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* stage = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(stage, nullptr);
    runner_ = std::string(stage) + "/bin/taskrunner";
    ::mkdir(home_.file("etc").c_str(), 0700);
    ::setenv("LDAPHOME", home_.path().c_str(), 1);
    status_ = home_.file("etc/T.tsk");
    output_ = home_.file("T.out");
    // Writes each argument, then the secret variable, NUL-terminated, to args.out.
    program_ = home_.file("print args");
    std::ofstream(program_) << "#!/bin/sh\nout=\"$LDAPHOME/args.out\"\n: > \"$out\"\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
                               "printf 'secret=%s\\0' \"$LDA_TASK_SECRET\" >> \"$out\"\n"
                               "exit ${EXIT_WITH:-0}\n";
    ::chmod(program_.c_str(), 0700);
  }
  void TearDown() override { ::unsetenv("LDAPHOME"); }

  // A cleared record with this command.
  void stage(const std::string& command, bool withSecret = false) {
    ProxyData* record = NewProxyData();
    record->exit_code = kTaskExitNoResult;
    SetTaskCmd(record, command.c_str());
    NameValuePair* output = NewNameValuePair(kOutputFileParam, output_.c_str());
    record->params = output;
    if (withSecret) {
      NameValuePair* secret = NewNameValuePair(kSecretOptionParam, "-w");
      secret->next = record->params;
      record->params = secret;
    }
    ASSERT_EQ(SetProxyData(status_.c_str(), record), 0);
    FreeProxyData(&record);
  }

  pid_t start(const std::string& statusFile) {
    pid_t pid = 0;
    std::string argv0 = runner_, argv1 = statusFile;
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, runner_.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }

  int run(const std::string& statusFile) {
    int status = 0;
    ::waitpid(start(statusFile), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ProxyData* record() {
    ProxyData* read = nullptr;
    EXPECT_EQ(GetProxyData(status_.c_str(), &read), 0);
    return read;
  }

  // The record once the runner has reached the given phase (it writes the phase after the
  // fork, so the program may already run before the record says so).
  ProxyData* recordInState(int state) {
    for (int i = 0; i < 600; ++i) {
      ProxyData* read = record();
      if (read != nullptr && GetProxyState(read) == state) return read;
      FreeProxyData(&read);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return record();
  }

  // A process is gone once it no longer exists or is a zombie waiting for its reaper
  // (an orphan is reaped by init, on its own time).
  static bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::string> printedArguments() {
    const std::string text = lda::read_whole_file(home_.file("args.out"));
    std::vector<std::string> arguments;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\0', at);
      arguments.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return arguments;
  }

  TempDir home_{"lda-taskrunner"};
  std::string runner_, status_, output_, program_;
};

TEST_F(TaskRunnerTest, ArgumentsArriveByteForByteWithoutAShell) {
  const std::vector<std::string> arguments = {"a b", "a\"b", "a\\", "a\\\\\"b", "", "$HOME",
                                              "`id`;|&", "*"};
  std::string command = quote_argument(program_);
  for (const auto& argument : arguments) command += " " + quote_argument(argument);
  stage(command);
  ASSERT_EQ(run(status_), 0);
  std::vector<std::string> expected = arguments;
  expected.push_back("secret=");
  EXPECT_EQ(printedArguments(), expected);
  ProxyData* done = record();
  EXPECT_EQ(GetProxyState(done), 5);
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_EQ(done->proxy_pid, 0);
  EXPECT_EQ(done->task_pid, 0);
  EXPECT_NE(done->start, 0);
  EXPECT_GE(done->stop, done->start);
  FreeProxyData(&done);
}

TEST_F(TaskRunnerTest, TheExitCodeIsRecorded) {
  ::setenv("EXIT_WITH", "3", 1);
  stage(quote_argument(program_));
  EXPECT_EQ(run(status_), 0);
  ::unsetenv("EXIT_WITH");
  ProxyData* done = record();
  EXPECT_EQ(done->exit_code, 3);
  FreeProxyData(&done);
}

TEST_F(TaskRunnerTest, TheSecretTravelsInTheEnvironmentOnly) {
  stage(quote_argument(program_) + " -a \"admin\" -w \"pa ss\" -t \"x\"", true);
  ASSERT_EQ(run(status_), 0);
  EXPECT_EQ(printedArguments(),
            (std::vector<std::string>{"-a", "admin", "-w", "", "-t", "x", "secret=pa ss"}));
  EXPECT_EQ(lda::read_whole_file(status_).find("pa%20ss"), std::string::npos);
}

TEST_F(TaskRunnerTest, AProgramThatCannotRunLeavesItsErrorInTheOutput) {
  stage(quote_argument(home_.file("no such program")));
  ASSERT_EQ(run(status_), 0);
  ProxyData* done = record();
  EXPECT_EQ(done->exit_code, 127);
  FreeProxyData(&done);
  EXPECT_NE(lda::read_whole_file(output_).find("no such program: No such file"),
            std::string::npos);
}

TEST_F(TaskRunnerTest, RecordsItMustNotRunAreLeftAlone) {
  // Outside the home's etc directory.
  const std::string outside = home_.file("T.tsk");
  std::ofstream(outside) << lda::read_whole_file(status_.empty() ? outside : outside);
  EXPECT_EQ(run(outside), 2);
  EXPECT_EQ(run(home_.file("etc/missing.tsk")), 2);
  // A record that is not cleared (ended), and one without a command.
  stage(quote_argument(program_));
  ASSERT_EQ(run(status_), 0);
  EXPECT_EQ(run(status_), 3);
  stage("");
  EXPECT_EQ(run(status_), 3);
  // The run lock held by someone else.
  stage(quote_argument(program_));
  const int lock = take_run_lock(status_);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(run(status_), 4);
  ::close(lock);
}

TEST_F(TaskRunnerTest, SigtermCancelsTheProgramAndItsChildren) {
  const std::string script = home_.file("sleeper");
  std::ofstream(script) << "#!/bin/sh\nsleep 60 &\necho $! > \"$LDAPHOME/child.pid\"\n"
                           "trap '' TERM\nsleep 60\n";
  ::chmod(script.c_str(), 0700);
  stage(quote_argument(script));
  const pid_t runner = start(status_);
  pid_t child = 0;
  for (int i = 0; i < 600 && child == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(home_.file("child.pid")) >> child;
  }
  ASSERT_GT(child, 0);
  ProxyData* running = recordInState(3);
  EXPECT_EQ(GetProxyState(running), 3);
  EXPECT_EQ(running->proxy_pid, runner);
  const pid_t program = running->task_pid;
  FreeProxyData(&running);
  ::kill(runner, SIGTERM);
  int status = 0;
  ::waitpid(runner, &status, 0);
  ProxyData* done = record();
  EXPECT_EQ(done->exit_code, kTaskExitCancelled);
  EXPECT_EQ(GetProxyState(done), 5);
  FreeProxyData(&done);
  EXPECT_TRUE(gone(program));
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(run_lock_free(status_));
}

// A cancel sent the moment the record names the runner, before the program's pid is
// there, still ends the program and is recorded.
TEST_F(TaskRunnerTest, SigtermBeforeTheProgramStartsCancelsIt) {
  const std::string script = home_.file("waiter");
  std::ofstream(script) << "#!/bin/sh\nsleep 60\n";
  ::chmod(script.c_str(), 0700);
  for (int round = 0; round < 20; ++round) {
    stage(quote_argument(script));
    const pid_t runner = start(status_);
    for (int i = 0; i < 20000; ++i) {
      ProxyData* read = nullptr;
      if (GetProxyData(status_.c_str(), &read) == 0 && read != nullptr &&
          read->proxy_pid == runner) {
        FreeProxyData(&read);
        break;
      }
      FreeProxyData(&read);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(runner, SIGTERM);
    int status = 0;
    ::waitpid(runner, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the runner died of the signal";
    ProxyData* done = record();
    EXPECT_EQ(GetProxyState(done), 5) << "round " << round;
    EXPECT_EQ(done->exit_code, kTaskExitCancelled) << "round " << round;
    FreeProxyData(&done);
  }
}

}  // namespace
