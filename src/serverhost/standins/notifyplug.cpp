// Stand-in for the server's event-notification plug-in: registers the OIDs it is given as
// an extended operation whose every request is refused with 53 (unwilling to perform).
#include "standin.h"

namespace {
int refuse(Slapi_PBlock*) { return 53; }
}  // namespace

STANDIN_EXPORT int EventInit(Slapi_PBlock* pb) {
  if (print_arguments("notifyplug", pb) != 0) return -1;
  int count = 0;
  char** arguments = nullptr;
  slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &count);
  slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &arguments);
  auto* oids = static_cast<char**>(slapi_ch_calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (oids == nullptr) return -1;
  for (int i = 0; i < count && arguments != nullptr; ++i) oids[i] = slapi_ch_strdup(arguments[i]);
  if (slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_OIDLIST, oids) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_FN, reinterpret_cast<void*>(&refuse)) != 0)
    return -1;
  return 0;
}
