// Long-running tasks: work that outlives one CGI request runs as a program that the
// detached runner taskrunner starts. dirweb never waits for it: the request that starts
// a task writes the task's status file (<home>/etc/<id>.tsk) and starts the runner; every
// later request builds the same task object again and reads the status file and the
// output file (<home>/var/ldap/<id>.out).
//
// LDAProxy is the task's side of those two files: it reads and writes the status record
// (taskstate.h), reads the output, starts taskrunner and cancels the running program.
// LDALongRunningTask is the base of the task classes (task_classes.h): identity, the
// three behaviour flags, the run parameters kept in the record, the blocking rule and
// the runner's command line.
//
// Task states (get_state): 0 no result (no record, no valid state, or ended with exit
// code 11111), 1 ready, 2-4 active, 5 ended with a result.
//
// Locks: the tasks lock (<home>/etc/tasks.lock) covers the look at other tasks, the
// clearing, the record's writes and the spawn; the run lock (<home>/etc/<id>.run) is taken
// before a start clears the record and goes to the runner on descriptor 3. A record that
// says "active" while nobody holds its run lock (the runner was killed, the machine
// restarted) is turned, under the tasks lock, into "ended without result".
//
// One object per request and no threads. Nothing here shows a task's command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "taskstate.h"
#include "value_base.h"

class LDAProxy : public ValueBase {
 public:
  enum OutputOrder { fileOrder = 0, lastLineFirst = 1 };

  // Both paths for the id; reads the status file once.
  explicit LDAProxy(const std::string& id);
  LDAProxy(const LDAProxy& other);
  LDAProxy& operator=(const LDAProxy& other);
  ~LDAProxy() override;
  std::string asDebugInfo() const override { return "LDAProxy"; }

  virtual void get_output_text(std::vector<std::string>& lines);
  virtual std::string get_status_file_name() const { return statusFile_; }
  virtual std::string get_output_file_name() const { return outputFile_; }

  unsigned char get_state();
  unsigned char refresh_state();
  bool is_active();
  int get_exit_code() const;
  pid_t get_proxy_PID() const;
  pid_t get_task_PID() const;
  bool was_canceled() const;
  std::string get_start_time_string();
  std::string get_stop_time_string();
  std::string get_elapsed_time_string();
  std::string get_output_text(OutputOrder order);
  int get_output_line_count();

  // Starts the command (see LDALongRunningTask::run); without a record: state 0.
  unsigned char run(const std::string& command);
  unsigned char clear_results();
  // Stops the running program through its runner (SIGTERM to a verified taskrunner),
  // waits 500 ms and reads the state again.
  unsigned char cancel();

  void clear_param_values();
  std::string get_param_value(const std::string& name, const std::string& fallback) const;
  int get_param_value(const std::string& name, int fallback) const;
  void set_param_value(const std::string& name, const std::string& value);

  // The installation home (no trailing "/").
  static std::string home();

 private:
  void read_output_file();
  unsigned char clear_results_locked();
  void start(int runLock);
  void record_failed_start();
  void recover_abandoned_run();
  void scrub_stored_secret();
  bool runner_is_ours(pid_t pid) const;
  void free_record();

  std::string statusFile_;
  std::string outputFile_;
  ProxyData* record_ = nullptr;
  std::vector<std::string> lines_;
  int lineCount_ = -1;
  unsigned char state_ = 0;
};

class LDALongRunningTask : public ValueBase {
 public:
  LDALongRunningTask(const std::string& id, const int& requiresRestart, const int& cancelable,
                     const int& cancelIsDangerous);
  ~LDALongRunningTask() override = default;
  std::string asDebugInfo() const override { return "LDALongRunningTask"; }

  virtual unsigned char run();
  virtual unsigned char cancel();
  virtual unsigned char clear_results();
  virtual unsigned char refresh_state();
  virtual unsigned char get_state();
  virtual bool is_active();
  virtual bool get_requires_restart_flag() const { return requiresRestart_ != 0; }
  virtual bool is_cancelable() const { return cancelable_ != 0; }
  virtual bool cancel_is_dangerous() const { return cancelIsDangerous_ != 0; }
  virtual bool was_canceled() { return proxy_.was_canceled(); }
  virtual std::string get_start_time_string() { return proxy_.get_start_time_string(); }
  virtual std::string get_stop_time_string() { return proxy_.get_stop_time_string(); }
  virtual std::string get_elapsed_time_string() { return proxy_.get_elapsed_time_string(); }
  virtual std::string get_output_text(LDAProxy::OutputOrder order) {
    return proxy_.get_output_text(order);
  }
  virtual void get_output_text(std::vector<std::string>& lines) { proxy_.get_output_text(lines); }
  virtual int get_output_line_count() { return proxy_.get_output_line_count(); }
  virtual std::string get_status_file_name() const { return proxy_.get_status_file_name(); }
  virtual std::string get_output_file_name() const { return proxy_.get_output_file_name(); }
  virtual int get_exit_code() const { return proxy_.get_exit_code(); }
  virtual pid_t get_proxy_PID() const { return proxy_.get_proxy_PID(); }
  virtual pid_t get_task_PID() const { return proxy_.get_task_PID(); }
  virtual std::string get_blocker_id();
  virtual bool is_blocked() { return false; }
  virtual void init_values_from_data() {}
  virtual void init_values_to_defaults() {}
  virtual void clear_values() {}
  virtual void assign_run_params() {}
  virtual std::string get_submit_task_string();
  virtual std::string get_install_path() const { return LDAProxy::home() + "/"; }
  virtual std::string get_relative_task_path() const { return relativeTaskPath_; }
  virtual std::string get_relative_etc_path() const { return relativeEtcPath_; }
  virtual bool get_debug_state() const;
  virtual std::string get_task_cmd(int debug) const;
  virtual void set_relative_task_path(const std::string& path) { relativeTaskPath_ = path; }
  virtual std::string get_task_run_parms() const { return std::string(); }
  virtual std::string get_task_redirect_output_parm(const std::string& file) const {
    return "-o " + file;
  }

  void initialize();
  bool is_blocked_by(LDALongRunningTask& other);
  bool has_blocker() { return !get_blocker_id().empty(); }
  const std::string& get_task_id() const { return id_; }
  std::string get_param_value(const std::string& name, const std::string& fallback) const {
    return proxy_.get_param_value(name, fallback);
  }
  int get_param_value(const std::string& name, int fallback) const {
    return proxy_.get_param_value(name, fallback);
  }
  void set_param_value(const std::string& name, const std::string& value) {
    proxy_.set_param_value(name, value);
  }
  void set_param_value(const std::string& name, int value) {
    proxy_.set_param_value(name, std::to_string(value));
  }

 protected:
  unsigned char state_ = 0;

 private:
  std::string relativeTaskPath_ = "bin/";
  std::string relativeEtcPath_ = "etc/";
  LDAProxy proxy_;
  std::string id_;
  std::string blockerId_;
  bool blockerComputed_ = false;
  int requiresRestart_;
  int cancelable_;
  int cancelIsDangerous_;
};

// q(x) of the runner's command line (taskstate.h).
std::string lda_quote(const std::string& text);
