// setupnative's plain C exports: the installation home and the web server parameters.
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "home.h"
#include "registry.h"
#include "setupnative.h"
#include "web_parameters.h"

namespace {

// Allocates with malloc, as callers release the result with free; null when memory runs out.
char* copy_of(const std::string& text) { return ::strdup(text.c_str()); }

}  // namespace

extern "C" char* GetLDAPHome(int /*longForm*/) {
  try {
    const char* variable = ::getenv("LDAPHOME");
    // An empty variable counts as unset. A usable one wins before the registry is opened, so a
    // registry failure cannot matter then.
    if (variable && *variable) return copy_of(variable);
    std::optional<std::string> home =
        registry::Registry::open_default().get_string(lda::kServerKey, "LDAPHome");
    return home && !home->empty() ? copy_of(*home) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

extern "C" char* getShortname(const char* path) { return path ? ::strdup(path) : nullptr; }

extern "C" char* GetKeyWordValue(const char* name) {
  try {
    // The lookup takes a std::string, which must not be built from a null pointer.
    if (!name) return nullptr;
    std::optional<std::string> value = lda::setup::read_web_parameter(name);
    return value ? copy_of(*value) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

extern "C" const char* SetKeyWordValue(const char* name, const char* text) {
  try {
    if (!name || !text) return nullptr;
    // Success returns the caller's own text pointer, not a copy, so it must not be freed as a
    // separate string.
    return lda::setup::write_web_parameter(name, text) ? text : nullptr;
  } catch (...) {
    return nullptr;
  }
}
