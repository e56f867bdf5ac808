/*
 * Keeps the configured limits and a set of connections that have a transaction open. A connection
 * pointer serves only as a key and is never dereferenced. One mutex guards the set and the error
 * texts, while the limits are separate atomics. Only the limit on open transactions is applied
 * here; the other two are just stored and returned.
 */
#include "txnsys.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {
// The server's own defaults until the configuration says otherwise.
std::atomic<int> max_operations{5};
std::atomic<int> max_transactions{20};
std::atomic<int> time_limit{300};

struct Open {
  std::mutex mutex;
  std::set<void*> connections;             // with an open transaction
  std::map<void*, std::string> last_error;  // tran_api_set_err, per connection
};

// Never deleted, so a thread still calling while static objects are destroyed finds a live mutex.
Open& open_transactions() {
  static Open* instance = new Open;  // used until the process ends
  return *instance;
}

thread_local std::string system_error;
}  // namespace

extern "C" int tran_api_set_maxop(int count) {
  max_operations = count;
  return 0;
}
extern "C" int tran_api_set_maxnum(int count) {
  max_transactions = count;
  return 0;
}
extern "C" int tran_api_set_tlimit(int seconds) {
  time_limit = seconds;
  return 0;
}
extern "C" int tran_api_get_maxop(void) { return max_operations; }
extern "C" int tran_api_get_maxnum(void) { return max_transactions; }
extern "C" int tran_api_get_tlimit(void) { return time_limit; }

extern "C" int tran_api_create_transaction(void* connection) try {
  Open& open = open_transactions();
  std::lock_guard<std::mutex> lock(open.mutex);
  system_error.clear();
  if (open.connections.count(connection) != 0) {
    system_error = "The connection already has an open transaction.";
    return 53;
  }
  // One copy serves both the test and the message, so they agree even if the limit changes
  // meanwhile.
  const int limit = max_transactions;
  // The signed comparison makes a limit of 0 or below refuse every transaction. With a limit of
  // 20, the 20th is accepted and the 21st gets 51.
  if (static_cast<long>(open.connections.size()) >= limit) {
    system_error = "The maximum number of open transactions (" + std::to_string(limit) +
                   ") has been reached.";
    return 51;
  }
  open.connections.insert(connection);
  return 0;
} catch (...) {
  return 90;
}

extern "C" int tran_api_end_transaction(void* connection) {
  Open& open = open_transactions();
  std::lock_guard<std::mutex> lock(open.mutex);
  // Only the open mark goes; the connection's last error text stays until a null text clears it.
  return open.connections.erase(connection) == 1 ? 0 : 1;
}

extern "C" int tran_api_open_transactions(void) {
  Open& open = open_transactions();
  std::lock_guard<std::mutex> lock(open.mutex);
  return static_cast<int>(open.connections.size());
}

extern "C" const char* tran_api_system_err(void) { return system_error.c_str(); }

extern "C" void tran_api_set_err(void* connection, const char* text) try {
  Open& open = open_transactions();
  std::lock_guard<std::mutex> lock(open.mutex);
  if (text == nullptr)
    open.last_error.erase(connection);
  else
    open.last_error[connection] = text;
} catch (...) {
}

extern "C" const char* tran_api_get_err(void* connection) {
  Open& open = open_transactions();
  std::lock_guard<std::mutex> lock(open.mutex);
  auto found = open.last_error.find(connection);
  // The pointer outlives the lock because map nodes stay put when other connections' texts are
  // added or erased.
  return found == open.last_error.end() ? "" : found->second.c_str();
}
