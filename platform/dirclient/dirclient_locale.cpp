#include "dirclient_locale.h"

#include <locale.h>
#include <stdlib.h>

#include <string>

#include "dirclient_codes.h"

namespace {

struct LibraryLocale {
  std::string name;
  locale_t handle = nullptr;
  bool chosen = false;
};

LibraryLocale& library_locale() {
  static LibraryLocale state;
  return state;
}

std::string environment_locale_name() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = ::getenv(variable);
    if (value && *value) return value;
  }
  return "C";
}

}  // namespace

extern "C" int ldap_set_locale(const char* name) {
  try {
    std::string wanted = name && *name ? name : environment_locale_name();
    locale_t handle = ::newlocale(LC_ALL_MASK, wanted.c_str(), static_cast<locale_t>(0));
    if (!handle) return DIRCLIENT_PARAM_ERROR;
    LibraryLocale& state = library_locale();
    if (state.handle) ::freelocale(state.handle);
    state.handle = handle;
    state.name = wanted;
    state.chosen = true;
    return 0;
  } catch (...) {
    return DIRCLIENT_NO_MEMORY;
  }
}

extern "C" const char* ldap_get_locale(void) {
  LibraryLocale& state = library_locale();
  if (!state.chosen && ldap_set_locale("") != 0 && ldap_set_locale("C") != 0) return "C";
  return state.name.c_str();
}
