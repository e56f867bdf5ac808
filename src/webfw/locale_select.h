// Choosing the message locale of a CGI program. The web server often starts a CGI program
// without LANG or NLSPATH (or with values that lead to no catalogue); Set_CGI_Locale,
// called first, fills in or overrides both until the framework catalogue "libhtml.cat"
// opens, choosing the installed message locale that best matches the process's locale.
//
// Locale names are the directories under <home>/nls/msg that hold "ldahtml.cat", such as
// "enus1252": two letters of language, two of country, then the code page. The process's
// own locale (a POSIX name such as en_US.UTF-8, read before anything here changes LANG)
// maps to the same form: its language and country, and 1252 for ISO-8859-1 or CP1252,
// 65001 for UTF-8. catopen takes "%L" from LANG.
//
// The installation directory is lda::installation_home(HomeKey::client).
#pragma once

#include <optional>
#include <string>
#include <vector>

// True when "libhtml.cat" opens after the steps; false means no catalogue can be found,
// and the program answers with its fatal text.
bool Set_CGI_Locale();

// The locale directory of the help pages: LANG when <home>/web/<LANG>/help/parent.htm
// exists, else "enus1252".
std::string get_help_locale();

// ---- the steps, for tests and the set-up tools ----

// The parts of a locale name, in upper case: characters 1-2 the language, 3-4 the
// territory, the rest the code set. "C" and "POSIX" are not split.
struct _loc_info {
  std::string name;       // up to 31 characters
  std::string language;   // 2
  std::string territory;  // 2
  std::string codeset;    // up to 15
};

// False for an empty name or one longer than 31 characters.
bool get_loc_info(const std::string& name, _loc_info& info);
// 4 all parts equal, 3 language and code set, 2 language and territory, 1 language,
// 0 none or a name that cannot be split.
int weigh_loc(const _loc_info& system, const _loc_info& candidate);

// "enus1252".
std::string get_default_locale();
// The installation directory.
std::optional<std::string> getInstallPath();
// The directories of <home>/nls/msg holding "ldahtml.cat", sorted by name.
std::vector<std::string> get_installed_locales();
// The process's locale as a locale name ("ENUS65001"); nullopt when it has no language
// and territory (C, POSIX) or its code set is unknown. Read once, at the first call, from
// the locale the environment gives the process (LC_ALL, LC_MESSAGES, LANG).
std::optional<std::string> get_system_locale();
// Maps a POSIX locale name ("de_DE.UTF-8", "en_US", "fr_FR@euro") to a locale name.
std::optional<std::string> map_posix_locale(const std::string& posixName);
// The installed locale that best matches the system locale, or "enus1252".
std::string get_best_locale();
// The same choice for a given system locale and listing: the first locale scoring 4, else
// the last listed of the highest score above 0, else "enus1252".
std::string get_best_locale(const std::optional<std::string>& system,
                            const std::vector<std::string>& installed);
// <home>/nls/msg/%L/%N, when <home>/nls/msg exists.
std::optional<std::string> get_default_NLSPATH();

// True when "libhtml.cat" opens (it is closed again at once).
bool Msg_Files_Found();
// LANG, nullopt when unset.
std::optional<std::string> get_locale();
void set_locale(const std::string& name);
void set_env(const std::string& name, const std::string& value);

bool Help_Files_Found(const std::string& locale);
std::string map_help_locale(const std::optional<std::string>& locale);
