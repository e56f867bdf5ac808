// Stand-in for the schema back end's "database" plug-in: it offers no function, so the
// schema back end keeps its own.
#include "standin.h"

STANDIN_EXPORT int config_backend_init(Slapi_PBlock* pb) {
  return print_arguments("back-config", pb);
}
