#include "utilcore_dn_tree.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilcore_server.h"

namespace {

// Offset of the comma that ends the first RDN, npos when there is none, or -2 when the RDN
// is unterminated.
constexpr std::size_t kBroken = static_cast<std::size_t>(-2);

std::size_t first_rdn_end(const char* dn) {
  bool quoted = false;
  for (std::size_t i = 0; dn[i] != '\0'; ++i) {
    if (dn[i] == '\\') {
      if (dn[i + 1] == '\0') return kBroken;
      ++i;
    } else if (dn[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && (dn[i] == ',' || dn[i] == ';')) {
      return i;
    }
  }
  return quoted ? kBroken : std::string::npos;
}

// The normal form of a suffix, made once for each suffix text: a bulk load asks about
// every entry and each of its ancestors. Nothing when it cannot be made.
const std::optional<std::string>& normal_suffix(const char* suffix) {
  thread_local std::vector<std::pair<std::string, std::optional<std::string>>> made;
  for (const auto& [text, normal] : made)
    if (text == suffix) return normal;
  std::optional<std::string> normal;
  if (char* copy = strdup(suffix)) {
    dn_normalize_case(copy);
    normal = copy;
    std::free(copy);
  }
  made.emplace_back(suffix, std::move(normal));
  return made.back().second;
}

}  // namespace

extern "C" int dn_get_parent(Backend*, const char* dn, char** parent) {
  if (dn == nullptr || parent == nullptr) return 1;
  *parent = nullptr;
  if (*dn == '\0') return 34;
  std::size_t end = first_rdn_end(dn);
  if (end == kBroken) return 34;
  if (end == std::string::npos) return 0;
  const char* rest = dn + end + 1;
  while (*rest == ' ') ++rest;
  if (*rest == '\0') return 34;
  *parent = strdup(rest);
  return *parent != nullptr ? 0 : 90;
}

extern "C" int be_issuffix(Backend* be, const char* dn) {
  if (be == nullptr || dn == nullptr || be->be_suffix == nullptr) return 0;
  for (char** suffix = be->be_suffix; *suffix != nullptr; ++suffix) {
    const std::optional<std::string>& normal = normal_suffix(*suffix);
    if (normal && strcasecmp(normal->c_str(), dn) == 0) return 1;
  }
  return 0;
}
