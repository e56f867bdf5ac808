// The natives of the configuration program's classes CfgMSIIS (publishing the web
// administration on the web server, its parameters) and CfgNTSys (web server
// configuration files, registry strings, the browser).
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "natives_support.h"
#include "registry.h"
#include "setupnative.h"
#include "web_config_file.h"
#include "web_parameters.h"
#include "web_server.h"

using lda::setup::guarded;
using lda::setup::java_string_or_empty;
using lda::setup::utf8_of;

namespace {

// Registry keys arrive here without their root, so registry_string puts this in front:
// "SOFTWARE\Classes\.html" is looked up as "HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.html".
constexpr const char* kMachine = "HKEY_LOCAL_MACHINE\\";

std::string long_home() {
  // GetLDAPHome hands over memory from strdup, so it must go back through free, not delete. The
  // text is copied into the returned string before the pointer is released.
  std::unique_ptr<char, decltype(&::free)> home(GetLDAPHome(1), &::free);
  // A std::string must not be built from null, so a missing home becomes an empty string, which
  // the callers can test.
  return home ? home.get() : "";
}

// A value's text when it is a string; "@" names a key's default value.
std::optional<std::string> registry_string(const std::string& key, const std::string& name) {
  return registry::Registry::open_default().get_string(kMachine + key, name);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_CfgMSIIS_ConfigureLDAP(JNIEnv*, jobject) {
  return guarded<jint>(-1, [] {
    std::string home = long_home();
    // Stopping here leaves the recorded roots untouched when there is no home; an empty one would
    // otherwise be published as the path "/web".
    return home.empty() ? -1 : lda::setup::configure_virtual_roots(home);
  });
}

JNIEXPORT jint JNICALL Java_CfgMSIIS_UnconfigureLDAP(JNIEnv*, jobject) {
  return guarded<jint>(-1, [] { return lda::setup::unconfigure_virtual_roots(long_home()); });
}

// The result is 0 to 2. Zero means that the key exists but holds neither root as a string; -1
// stands both for a missing key and for an exception.
JNIEXPORT jint JNICALL Java_CfgMSIIS_CheckLDAPConfiguration(JNIEnv*, jobject) {
  return guarded<jint>(-1, [] { return lda::setup::count_virtual_roots(); });
}

JNIEXPORT jint JNICALL Java_CfgMSIIS_PrintLDAPConfiguration(JNIEnv*, jobject) {
  return guarded<jint>(0, [] {
    for (const auto& [name, value] : lda::setup::virtual_roots())
      std::printf("%s : %s\n", name.c_str(), value.c_str());
    // C stdio keeps its own buffer, apart from Java's output streams, so the lines are pushed out
    // before control returns to Java.
    std::fflush(stdout);
    return 0;
  });
}

JNIEXPORT jstring JNICALL Java_CfgMSIIS_getKeywordValue(JNIEnv* env, jobject, jstring name) {
  return guarded<jstring>(nullptr, [&] {
    std::optional<std::string> key = utf8_of(env, name);
    // A name that cannot be converted skips the lookup and ends as the same empty string as an
    // absent parameter.
    std::optional<std::string> value = key ? lda::setup::read_web_parameter(*key) : std::nullopt;
    return java_string_or_empty(env, value.value_or(""));
  });
}

JNIEXPORT jint JNICALL Java_CfgMSIIS_setKeywordValue(JNIEnv* env, jobject, jstring name,
                                                     jstring value) {
  return guarded<jint>(0, [&] {
    std::optional<std::string> key = utf8_of(env, name), text = utf8_of(env, value);
    // Both texts must convert before anything is written. An absent parameter gives 0, and so does
    // a registry failure, which guarded catches.
    return key && text && lda::setup::write_web_parameter(*key, *text) ? 1 : 0;
  });
}

JNIEXPORT jstring JNICALL Java_CfgNTSys_GetWebCfgFile(JNIEnv* env, jobject, jint kind, jstring) {
  return guarded<jstring>(
      nullptr, [&] { return java_string_or_empty(env, lda::setup::web_config_file(kind)); });
}

JNIEXPORT jstring JNICALL Java_CfgNTSys_GetRegistryString(JNIEnv* env, jobject, jstring key,
                                                          jstring value) {
  return guarded<jstring>(nullptr, [&] {
    std::optional<std::string> k = utf8_of(env, key), v = utf8_of(env, value);
    std::optional<std::string> text = k && v ? registry_string(*k, *v) : std::nullopt;
    return java_string_or_empty(env, text.value_or(""));
  });
}

// Takes two lookups: the default value of ".html" names a file class, and that class's open
// command is the result. With the class "htmlfile" the second key is
// "SOFTWARE\Classes\htmlfile\shell\open\command".
JNIEXPORT jstring JNICALL Java_CfgNTSys_GetBrowserCmd(JNIEnv* env, jobject) {
  return guarded<jstring>(nullptr, [&]() -> jstring {
    std::optional<std::string> file_class = registry_string("SOFTWARE\\Classes\\.html", "@");
    // Null means that no class is registered for ".html"; a class without an open command gives an
    // empty string instead.
    if (!file_class) return nullptr;
    std::optional<std::string> command =
        registry_string("SOFTWARE\\Classes\\" + *file_class + "\\shell\\open\\command", "@");
    return java_string_or_empty(env, command.value_or(""));
  });
}

}  // extern "C"
