#include "txnsys.h"

#include <atomic>

namespace {
// The server's own defaults until the configuration says otherwise.
std::atomic<int> max_operations{5};
std::atomic<int> max_transactions{20};
std::atomic<int> time_limit{300};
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
