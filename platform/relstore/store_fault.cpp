/*
 * Parses QUARN_FAULTS into a map when the first call asks, then answers from it by name until a
 * fault's count is used up. One mutex guards the map and the flag that says it was read.
 */
#include "store_fault.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace lda::store {

namespace {

struct Fault {
  long code = 0;
  long remaining = 1;  // 0: every time
};

std::mutex fault_mutex;
bool faults_read = false;
std::map<std::string, Fault> faults;

void read_faults() {
  faults.clear();
  faults_read = true;
  const char* env = std::getenv("QUARN_FAULTS");
  if (env == nullptr) return;
  std::string text = env;
  std::size_t pos = 0;
  // The last item sets pos to one past the size, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    Fault fault;
    char* rest = nullptr;
    fault.code = std::strtol(value.c_str(), &rest, 10);
    if (rest == value.c_str()) continue;
    if (*rest == '*') {
      char* after = nullptr;
      fault.remaining = std::strtol(rest + 1, &after, 10);
      if (after == rest + 1 || *after != '\0' || fault.remaining < 0) continue;
    } else if (*rest != '\0') {
      continue;
    }
    // Malformed items were skipped above; of two valid ones with the same name the later wins.
    faults[name] = fault;
  }
}

}  // namespace

std::optional<long> injected_fault(const std::string& name) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  if (!faults_read) read_faults();
  auto it = faults.find(name);
  if (it == faults.end()) return std::nullopt;
  long code = it->second.code;
  // A count of 2 goes to 1, then to 0 and is erased; a count of 0 from the start fails the first
  // test and stays armed.
  if (it->second.remaining > 0 && --it->second.remaining == 0) faults.erase(it);
  return code;
}

void reset_injected_faults() {
  std::lock_guard<std::mutex> lock(fault_mutex);
  faults_read = false;
  faults.clear();
}

}  // namespace lda::store
