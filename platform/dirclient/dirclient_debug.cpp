/*
 * Filters debug texts by the process-wide level word, formats them in full and hands them to the
 * installed sink or standard error. PrintDebug only packs its arguments for PrintDebugVa, and one
 * mutex covers both changing the sink and writing.
 */
#include "dirclient_debug.h"

#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
unsigned int ldap_debug = 0;
}

namespace {
std::mutex g_sink_mutex;
dirclient_debug_sink g_sink = nullptr;
}  // namespace

extern "C" unsigned int read_ldap_debug(void) { return ldap_debug; }

extern "C" void write_ldap_debug(unsigned int level) { ldap_debug = level; }

extern "C" void dirclient_set_debug_sink(dirclient_debug_sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
}

extern "C" void PrintDebugVa(unsigned int level, const char* format, va_list arguments) {
  if ((ldap_debug & level) == 0 || format == nullptr) return;
  // A va_list can be walked only once, so measuring and formatting each use their own copy.
  va_list copy;
  va_copy(copy, arguments);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, arguments);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(n));
  // Held during the sink's call, so a sink must not print debug texts itself.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink != nullptr)
    g_sink(level, text.c_str());
  else
    std::fputs(text.c_str(), stderr);
}

extern "C" void PrintDebug(unsigned int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintDebugVa(level, format, arguments);
  va_end(arguments);
}
