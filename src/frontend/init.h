// Server initialisation for the tools and the server's thread wrappers.
//
// init() prepares the process-wide state the readers and the back ends expect: the
// shutdown flag, counters, the IP address list, the limits, the error file name, the global
// parameter block. Run once on the main thread before a configuration is read.
//
// ConnectionThread runs a ThreadJob on a detached thread; NewThread makes the server's
// thread record that replication fills (Backend and replica of a replication thread).
#pragma once

#include <pthread.h>

#include "slapi_backend.h"

void init();

// The process-wide values init sets.
struct InitState {
  char marker[8];            // "LDAPTHC "
  int connection_limit;      // 75000
  int second_limit;          // 75000
  int socket_limit;          // RLIMIT_NOFILE's soft limit, lowered below the connection limit
  unsigned long counters[8]; // activity counters
  pthread_mutex_t mutexes[4];
  pthread_cond_t condition;
  bool done;
};
InitState& init_state();

// Lowers the socket limit to one less than limit when it is not already below it.
void lower_socket_limit(int limit);

// An abstract job.
class ThreadJob {
 public:
  virtual ~ThreadJob() = default;
  virtual void run() = 0;
};

// A thread object: start() runs the job (when set) on a new detached thread. The object
// must outlive its thread's start; nothing joins the thread.
class ConnectionThread {
 public:
  ConnectionThread();
  explicit ConnectionThread(ThreadJob* job);
  virtual void run();
  virtual ~ConnectionThread() = default;
  // 0, or pthread_create's error.
  int start();
  pthread_t handle() const { return handle_; }

 private:
  ThreadJob* job_ = nullptr;
  pthread_t handle_{};
};

// The server's thread record. Zeroed on creation, freed with free().
struct ServerThread {
  char marker[8];       // "LDAPTH  "
  int running;          // set to 1 by the thread routine
  int type;             // 2 for a replication thread
  pthread_t id;         // all bits set until a thread is created into it
  pthread_cond_t cond;
  int word;
  Backend* backend;     // a replication thread's back end (set by its creator)
  void* replica;        // a replication thread's replica
};

// A new record of the given thread type, or null (message 15).
ServerThread* NewThread(int type);
