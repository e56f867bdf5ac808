// What the server-mode stand-in plug-ins share: each writes the arguments it was made with
// to the debug print, so that a run shows which plug-ins the configuration made and how.
#pragma once

#include <string>

#include "dirclient_debug.h"
#include "srvplugapi.h"

// Prints "<who>: <count> arguments: a|b|c" at the plug-in level; 0, or -1 when the
// arguments cannot be read.
inline int print_arguments(const char* who, Slapi_PBlock* pb) {
  int count = 0;
  char** arguments = nullptr;
  if (slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &count) != 0 ||
      slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &arguments) != 0)
    return -1;
  std::string text;
  for (int i = 0; i < count && arguments != nullptr && arguments[i] != nullptr; ++i)
    text += (i > 0 ? "|" : "") + std::string(arguments[i]);
  PrintDebug(DIRCLIENT_DEBUG_PLUGIN, "%s: %d arguments: %s\n", who, count, text.c_str());
  return 0;
}

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
