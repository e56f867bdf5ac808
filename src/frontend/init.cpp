/*
 * Sets up process-wide state and supplies the thread wrappers used on top of it. init() fills the
 * single InitState held by init_state(), along with globals such as the shutdown flag and the
 * global parameter block, and lower_socket_limit() may reduce one of those values later.
 * ConnectionThread passes itself through pthread_create to thread_entry, which calls back into its
 * run(). NewThread() only prepares a record; it starts no thread.
 */
#include "init.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "ldtr.h"
#include "msgcore.h"
#include "srvplugapi.h"
#include "utilcore.h"
#include "utilcore_server.h"

InitState& init_state() {
  static InitState state{};
  return state;
}

namespace {

// Falls back to 1024 when the limit can't be read or is unlimited, because RLIM_INFINITY has no
// meaningful int value.
int descriptor_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<int>(limit.rlim_cur);
}

// pthread_create needs a plain function, so this one turns the argument back into the object;
// run() is virtual, so a derived class's override is what executes.
void* thread_entry(void* object) {
  static_cast<ConnectionThread*>(object)->run();
  return nullptr;
}

void clear_ip_addresses() {
  charray_free(g_ipAddressList);
  g_ipAddressList = nullptr;
  g_ipAddressListSize = 0;
}

}  // namespace

void init() {
  InitState& s = init_state();
  g_slapd_shutdown = 0;
  std::memset(s.counters, 0, sizeof s.counters);
  clear_ip_addresses();
  initEnt2StrMutex();
  // A repeated init() resets the counters and limits but must not initialise mutexes and a
  // condition that already exist.
  if (!s.done) {
    for (pthread_mutex_t& m : s.mutexes) pthread_mutex_init(&m, nullptr);
    pthread_cond_init(&s.condition, nullptr);
  }
  // The eight characters fill marker completely with no terminating null, so it can't be read as a
  // C string.
  std::memcpy(s.marker, "LDAPTHC ", 8);
  s.connection_limit = 75000;
  s.second_limit = 75000;
  s.socket_limit = descriptor_limit();
  write_g_errorFile("slapd.error");
  if (char* home = registryGetHome(99)) {
    std::free(home);  // the locale path stays the C library's own
  } else {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "registryGetHome failed!\n");
  }
  // A block left by an earlier call is kept, so settings already stored in it survive.
  if (getGlobalPBlock() == nullptr) {
    Slapi_PBlock* global = slapi_pblock_new();
    if (global == nullptr)
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "init: slapi_pblock_new failed\n");
    else
      setGlobalPBlock(global);
  }
  s.done = true;
}

void lower_socket_limit(int limit) {
  InitState& s = init_state();
  // With limit 1024, a value of 1024 or more becomes 1023, while 1000 stays 1000.
  if (s.socket_limit >= limit) s.socket_limit = limit - 1;
}

ConnectionThread::ConnectionThread() { LDTR_DEBUG(LDTR_LEVEL_THREAD, "ConnectionThread\n"); }

ConnectionThread::ConnectionThread(ThreadJob* job) : job_(job) {
  LDTR_DEBUG(LDTR_LEVEL_THREAD, "ConnectionThread\n");
}

void ConnectionThread::run() {
  if (job_ != nullptr) job_->run();
}

int ConnectionThread::start() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&handle_, &attributes, thread_entry, this);
  if (rc == 0)
    LDTR_DEBUG(LDTR_LEVEL_THREAD, "Daemon successfully started a new ConnectionThread %p.\n",
               reinterpret_cast<void*>(handle_));
  pthread_attr_destroy(&attributes);
  return rc;
}

ServerThread* NewThread(int type) {
  // calloc leaves running, word, backend and replica at zero or null; only the fields set below
  // start with other values.
  auto* thread = static_cast<ServerThread*>(std::calloc(1, sizeof(ServerThread)));
  if (thread == nullptr) {
    LDTR_DEBUG(0xc81b0000u, "NewThread failed to allocate storage for a new thread structure\n");
    PrintMessage(0, MSG_KIND_ERROR, 15);
    return nullptr;
  }
  LDTR_DEBUG(LDTR_LEVEL_THREAD, "NewThread new thread structure (%p)\n", static_cast<void*>(thread));
  std::memcpy(thread->marker, "LDAPTH  ", 8);
  thread->type = type;
  std::memset(&thread->id, 0xff, sizeof thread->id);
  pthread_cond_init(&thread->cond, nullptr);
  return thread;
}
