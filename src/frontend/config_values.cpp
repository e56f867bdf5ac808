/*
 * Turns raw configuration values into the form the server state holds. The text helpers return a
 * std::string of their own and release the C buffers they get from the libraries, falling back to
 * the given text when a conversion yields nothing. The word helpers map a keyword to a number and
 * have a default for unknown words.
 */
#include "config_values.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "config_line.h"
#include "ldtr.h"
#include "server_state.h"
#include "stashutil.h"
#include "utilcore_server.h"

std::string decoded_password(const char* stored) {
  char* clear = nullptr;
  if (_slapd_utils_decode_buffer(stored, &clear) != STASH_OK || clear == nullptr) return stored;
  std::string out = clear;
  _slapd_utils_free_buffer(clear);
  return out;
}

std::string completed_name(const char* name) {
  char* full = get_fullname(name, get_base_directory());
  std::string out = full != nullptr ? full : name;
  std::free(full);
  return out;
}

std::string to_utf8(const char* text) {
  if (config_text_is_unchanged(text)) return text;
  // The converter takes over and frees its argument, so it gets a copy and text stays valid for
  // the fallback below.
  char* converted = xlate_string_to_utf8(strdup(text));
  std::string out = converted != nullptr ? converted : text;
  std::free(converted);
  return out;
}

std::string normalized_dn(const std::string& dn) {
  std::string copy = dn;
  dn_normalize_case(copy.data());
  // The normaliser works in place and may shorten the text, so the string is cut at the new
  // terminator.
  copy.resize(std::strlen(copy.c_str()));
  return copy;
}

bool kerberos_name(const char* dn) {
  return strncasecmp(dn, "zorvex-kerberosName=", 20) == 0 || strncasecmp(dn, "zorvex-kn=", 10) == 0;
}

int pw_encoding_code(const char* value) {
  static const std::pair<const char*, int> codes[] = {
      {"iMASK", PW_ENCODING_IMASK}, {"crypt", PW_ENCODING_CRYPT}, {"MD5", PW_ENCODING_MD5},
      {"SHA", PW_ENCODING_SHA},     {"none", PW_ENCODING_NONE}};
  for (const auto& [word, code] : codes)
    if (strcasecmp(value, word) == 0) return code;
  return PW_ENCODING_IMASK;
}

int syslog_bits(const char* value) {
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(value[0])));
  // Only the first letter counts; an empty value gives 0x0F.
  return first == 'l' ? 0x09 : first == 'm' ? 0x0B : 0x0F;
}

int schema_check_level(const char* value) {
  static const std::pair<const char*, int> levels[] = {
      {"V3", 2}, {"V3_lenient", 3}, {"V2", 1}, {"NONE", 4}};
  for (const auto& [word, level] : levels)
    if (strcasecmp(value, word) == 0) return level;
  return 0;
}

std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

int put_environment(const char* assignment) {
  std::string name = assignment;
  std::string value;
  // Only the first "=" splits: "path=a=b" sets PATH to "a=b", and a name without "=" gets an empty
  // value.
  if (auto equals = name.find('='); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.erase(equals);
  }
  name = upper_case(name);
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "setting environment variable %s\n", name.c_str());
  return name.empty() || setenv(name.c_str(), value.c_str(), 1) != 0 ? 1 : 0;
}
