// Stand-in for the server's quenplug pre-operation plug-in: it is made and does nothing.
#include "standin.h"

STANDIN_EXPORT int DSPInit(Slapi_PBlock* pb) { return print_arguments("quenplug", pb); }
