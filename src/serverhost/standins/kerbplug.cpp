// Stand-in for the server's Kerberos pre-operation plug-in: it is made with the realm and
// the two DNs and does nothing.
#include "standin.h"

STANDIN_EXPORT int krbInit(Slapi_PBlock* pb) { return print_arguments("kerbplug", pb); }
