/*
 * Keeps one process-wide locale for the library, separate from the C library's global locale, and
 * converts strings between its code set and UTF-8. The locale is chosen by ldap_set_locale or,
 * failing that, on first use from the environment. Both conversions share xlate, and exceptions
 * become result codes before they reach C callers.
 */
#include "dirclient_locale.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "dirclient_codes.h"
#include "iconv_handle.h"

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

// Follows the POSIX precedence; a variable set to an empty string counts as unset.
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
    // Created before the old handle is freed, so an unknown name leaves the current locale in
    // force.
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
  // An environment naming a locale that is not installed falls back to "C".
  if (!state.chosen && ldap_set_locale("") != 0 && ldap_set_locale("C") != 0) return "C";
  return state.name.c_str();
}

namespace {

int xlate(const char* to, const char* from, const char* in, char* out, size_t size) {
  if (!out || size == 0) return DIRCLIENT_PARAM_ERROR;
  *out = '\0';
  if (!in) return DIRCLIENT_PARAM_ERROR;
  lda::IconvHandle handle = lda::open_iconv(to, from);
  if (!handle) return DIRCLIENT_PARAM_ERROR;
  std::optional<std::string> text = lda::convert_all(handle.get(), in);
  // The terminator must fit too: 5 bytes of text need size 6. An embedded NUL is refused because
  // it would cut the C string short.
  if (!text || text->size() >= size || text->find('\0') != std::string::npos)
    return DIRCLIENT_PARAM_ERROR;
  std::memcpy(out, text->c_str(), text->size() + 1);
  return 0;
}

const char* local_code_set() {
  // Called for its side effect of choosing a locale.
  ldap_get_locale();
  LibraryLocale& state = library_locale();
  return state.handle ? ::nl_langinfo_l(CODESET, state.handle) : "ANSI_X3.4-1968";
}

}  // namespace

extern "C" int ldap_xlate_utf8_to_local(const char* in, char* out, size_t size) {
  try {
    return xlate(local_code_set(), "UTF-8", in, out, size);
  } catch (...) {
    return DIRCLIENT_NO_MEMORY;
  }
}

extern "C" int ldap_xlate_local_to_utf8(const char* in, char* out, size_t size) {
  try {
    return xlate("UTF-8", local_code_set(), in, out, size);
  } catch (...) {
    return DIRCLIENT_NO_MEMORY;
  }
}
