/*
 * Reads and rewrites web server parameters that may sit under either of two registry keys. Both
 * operations share one search, which reports the key as well as the value, so a write goes back to
 * the place and the type that a read would see.
 */
#include "web_parameters.h"

#include <cerrno>
#include <cstdlib>
#include <variant>

#include "registry.h"

namespace lda::setup {

namespace {

struct Found {
  const char* key;
  registry::Value value;
};

std::optional<Found> find_web_parameter(const registry::Registry& store, const std::string& name) {
  for (const char* key : {kWebParametersKey, kWebServiceTypeKey}) {
    std::optional<registry::Value> value = store.get(key, name);
    // The first key wins when both hold the name.
    if (value) return Found{key, *value};
  }
  return std::nullopt;
}

long decimal_or_zero(const std::string& text) {
  if (text.empty()) return 0;
  // strtol does not clear errno on success, so an old error would otherwise look like an overflow.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // "42" gives 42, while "12abc" stops before the end and gives 0, as does a number too large for
  // a long.
  return errno == 0 && *end == '\0' ? value : 0;
}

}  // namespace

std::optional<std::string> read_web_parameter(const std::string& name) {
  std::optional<Found> found = find_web_parameter(registry::Registry::open_default(), name);
  if (!found) return std::nullopt;
  if (const long* number = std::get_if<long>(&found->value)) return std::to_string(*number);
  return std::get<std::string>(found->value);
}

bool write_web_parameter(const std::string& name, const std::string& text) {
  registry::Registry store = registry::Registry::open_default();
  std::optional<Found> found = find_web_parameter(store, name);
  // Only existing values are rewritten, as a new one would have no known key or type.
  if (!found) return false;
  if (std::holds_alternative<long>(found->value))
    store.set_number(found->key, name, decimal_or_zero(text));
  else
    store.set_string(found->key, name, text);
  return true;
}

}  // namespace lda::setup
