/*
 * Finds a locale under which the message catalogues can be opened, and adjusts the process
 * environment to it. The system's locale name is mapped to the form of the catalogue directories
 * and scored against the installed ones, with a fixed default when nothing matches. Set_CGI_Locale
 * drives this, changing LANG and NLSPATH step by step and probing after each step. The help
 * functions then work from the LANG value that is left.
 */
#include "locale_select.h"

#include <langinfo.h>
#include <locale.h>
#include <nl_types.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "home.h"

namespace {

const char* const kDefaultLocale = "enus1252";
const char* const kProbeCatalogue = "libhtml.cat";

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as not set.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The code page of a code set name, as the locale directories are named.
std::optional<std::string> codePage(const std::string& codeset) {
  std::string key;
  // Punctuation and case are dropped so that spellings compare equal: "iso8859-1" and "ISO-8859-1"
  // both become "ISO88591" and give "1252".
  for (char c : upper(codeset)) {
    if (std::isalnum(static_cast<unsigned char>(c))) key += c;
  }
  if (key == "UTF8") return "65001";
  if (key == "ISO88591" || key == "CP1252" || key == "WINDOWS1252" || key == "LATIN1") {
    return "1252";
  }
  return std::nullopt;
}

// The code set a locale uses when its name gives none ("en_US" is ISO-8859-1).
std::optional<std::string> defaultCodeset(const std::string& posixName) {
  // A separate locale object is asked, so the process's own locale stays as it is. A locale the
  // system does not have gives no code set.
  locale_t probe = ::newlocale(LC_CTYPE_MASK, posixName.c_str(), static_cast<locale_t>(0));
  if (probe == static_cast<locale_t>(0)) return std::nullopt;
  // Copied into a string because the returned text may not outlive the locale object freed next.
  std::string codeset = ::nl_langinfo_l(CODESET, probe);
  ::freelocale(probe);
  return codeset;
}

bool isLetters(const std::string& text) {
  // True for an empty text, so callers check the length as well.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

}  // namespace

// Takes "en_US.UTF-8" apart into "en", "US" and "UTF-8" and returns "ENUS65001"; a code set that
// codePage does not know gives nullopt.
std::optional<std::string> map_posix_locale(const std::string& posixName) {
  // Drops a modifier: "de_DE@euro" goes on as "de_DE". Without "@" the whole name is kept.
  std::string name = posixName.substr(0, posixName.find('@'));
  const std::size_t underscore = name.find('_');
  if (underscore == std::string::npos) {
    // Already a locale directory name ("enus1252"); "POSIX" is not one.
    if (upper(name) != "POSIX" && name.size() >= 5 && name.size() <= 31 &&
        isLetters(name.substr(0, 4)))
      return upper(name);
    return std::nullopt;
  }
  const std::size_t dot = name.find('.');
  const std::string language = name.substr(0, underscore);
  const std::string territory = name.substr(
      underscore + 1, dot == std::string::npos ? std::string::npos : dot - underscore - 1);
  if (language.size() < 2 || territory.size() != 2 || !isLetters(language) ||
      !isLetters(territory)) {
    return std::nullopt;
  }
  std::optional<std::string> codeset;
  if (dot != std::string::npos) {
    codeset = name.substr(dot + 1);
  } else {
    codeset = defaultCodeset(name);
  }
  if (!codeset) return std::nullopt;
  const std::optional<std::string> page = codePage(*codeset);
  if (!page) return std::nullopt;
  // The language is cut to two letters so that the territory starts at position 2, where
  // get_loc_info reads it.
  return upper(language.substr(0, 2) + territory) + *page;
}

std::optional<std::string> get_system_locale() {
  // Read once: later steps change LANG, and the answer must stay the process's own.
  static const std::optional<std::string> systemLocale = []() -> std::optional<std::string> {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      // The first variable that is set decides, even when its name cannot be mapped; later ones
      // are then not consulted.
      if (auto name = environment(variable)) return map_posix_locale(*name);
    }
    return std::nullopt;
  }();
  return systemLocale;
}

bool get_loc_info(const std::string& name, _loc_info& info) {
  // Cleared first, so a rejected name leaves an empty info, which weigh_loc scores 0.
  // get_best_locale relies on this when it ignores the result for a candidate.
  info = _loc_info{};
  if (name.empty() || name.size() > 31) return false;
  info.name = name;
  const std::string upperName = upper(name);
  // Only the name is filled in, so these two can match nothing but an identical name.
  if (upperName == "C" || upperName == "POSIX") return true;
  // The parts sit at fixed positions: "enus1252" gives "EN", "US" and "1252". They are upper case
  // while info.name keeps its case, so names differing only in case still score 4.
  info.language = upperName.substr(0, 2);
  if (upperName.size() > 2) info.territory = upperName.substr(2, 2);
  if (upperName.size() > 4) info.codeset = upperName.substr(4, 15);
  return true;
}

// Without the same language the score is 0, unless the names are identical; after that the code
// set outweighs the territory. For a system locale "ENUS1252", "engb1252" scores 3, "enus65001" 2,
// "engb65001" 1 and "dede1252" 0.
int weigh_loc(const _loc_info& system, const _loc_info& candidate) {
  if (system.name.empty() || candidate.name.empty()) return 0;
  if (system.name == candidate.name) return 4;
  if (system.language.empty() || system.language != candidate.language) return 0;
  const bool territory = system.territory == candidate.territory;
  const bool codeset = system.codeset == candidate.codeset;
  if (territory && codeset) return 4;
  if (codeset) return 3;
  if (territory) return 2;
  return 1;
}

std::string get_default_locale() { return kDefaultLocale; }

std::optional<std::string> getInstallPath() {
  std::string home = lda::installation_home(lda::HomeKey::client);
  if (home.empty()) return std::nullopt;
  return home;
}

std::vector<std::string> get_installed_locales() {
  std::vector<std::string> locales;
  const auto home = getInstallPath();
  if (!home) return locales;
  const std::string base = *home + "/nls/msg";
  std::error_code error;
  // With the error code argument a missing directory gives an empty listing instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (isDirectory(base + "/" + name) && isFile(base + "/" + name + "/ldahtml.cat")) {
      locales.push_back(name);
    }
  }
  // The listing order decides between equal scores, so it must not be the file system's.
  std::sort(locales.begin(), locales.end());
  return locales;
}

std::string get_best_locale() {
  return get_best_locale(get_system_locale(), get_installed_locales());
}

std::string get_best_locale(const std::optional<std::string>& system,
                            const std::vector<std::string>& locales) {
  if (locales.empty() || !system) return kDefaultLocale;
  _loc_info systemInfo;
  if (!get_loc_info(*system, systemInfo)) return kDefaultLocale;
  std::string best[5];
  for (const std::string& locale : locales) {
    _loc_info candidate;
    get_loc_info(locale, candidate);
    const int score = weigh_loc(systemInfo, candidate);
    // A later locale replaces an earlier one of equal score, so the last in sorted order wins: for
    // "ENUS1252", "engb1252" is taken over "enca1252". A score of 4 ends the search at once.
    if (score > 0) best[score] = locale;
    if (score == 4) break;
  }
  for (int score = 4; score >= 1; --score) {
    if (!best[score].empty()) return best[score];
  }
  return kDefaultLocale;
}

std::optional<std::string> get_default_NLSPATH() {
  const auto home = getInstallPath();
  if (!home || !isDirectory(*home + "/nls/msg")) return std::nullopt;
  // catopen replaces %L with the locale name and %N with the catalogue name.
  return *home + "/nls/msg/%L/%N";
}

bool Msg_Files_Found() {
  // With flag 0 catopen takes the locale name from LANG and not from LC_MESSAGES, which is why
  // changing LANG has an effect here.
  nl_catd catalogue = catopen(kProbeCatalogue, 0);
  if (catalogue == reinterpret_cast<nl_catd>(-1)) return false;
  catclose(catalogue);
  return true;
}

std::optional<std::string> get_locale() { return environment("LANG"); }

void set_locale(const std::string& name) { set_env("LANG", name); }

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool Set_CGI_Locale() {
  ::setlocale(LC_ALL, "");
  get_system_locale();  // before LANG is touched
  if (Msg_Files_Found()) return true;

  // Both flags are taken before anything is changed, since the later steps must tell inherited
  // values from those set here.
  const bool langWasSet = get_locale().has_value();
  const bool pathWasSet = environment("NLSPATH").has_value();
  const std::string best = get_best_locale();
  const std::optional<std::string> defaultPath = get_default_NLSPATH();

  bool changed = false;
  // First only the missing variables are filled in, so that inherited settings are kept if they
  // can be made to work.
  if (!langWasSet) {
    set_locale(best);
    changed = true;
  }
  if (!pathWasSet && defaultPath) {
    set_env("NLSPATH", *defaultPath);
    changed = true;
  }
  if (changed && Msg_Files_Found()) return true;
  // Next the inherited values are replaced, LANG before NLSPATH, with a probe after each.
  if (langWasSet) {
    set_locale(best);
    if (Msg_Files_Found()) return true;
  }
  if (pathWasSet && defaultPath) {
    set_env("NLSPATH", *defaultPath);
    if (Msg_Files_Found()) return true;
  }
  // When best is the default it has been tried already, so another probe would be pointless. On
  // failure the values set last stay in the environment.
  if (best != kDefaultLocale) {
    set_locale(kDefaultLocale);
    return Msg_Files_Found();
  }
  return false;
}

bool Help_Files_Found(const std::string& locale) {
  // The name must be a single directory name, because it becomes one part of the path below.
  if (locale.empty() || locale.find('/') != std::string::npos || locale == "." || locale == "..") {
    return false;
  }
  const auto home = getInstallPath();
  return home && isFile(*home + "/web/" + locale + "/help/parent.htm");
}

std::string map_help_locale(const std::optional<std::string>& locale) {
  return locale ? *locale : kDefaultLocale;
}

std::string get_help_locale() {
  // Reads LANG as it is now, so after Set_CGI_Locale this can be the locale chosen there. The
  // default is returned without checking for its help files.
  const std::optional<std::string> locale = get_locale();
  if (locale && Help_Files_Found(*locale)) return map_help_locale(locale);
  return kDefaultLocale;
}
