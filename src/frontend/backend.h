// Back-end records: making them, filling their operation slots from their plug-ins,
// handing them configuration lines, closing them, and matching DNs against suffixes.
//
// Records are appended to utilcore's g_backends and live for the process (reset_backends
// releases them, for tests and serverhost). Start-up only, on the main thread.
#pragma once

#include "slapi_backend.h"

// Makes a back end of the type (the second value is not used): zeroed record and companion,
// appended to g_backends, the type's defaults set (rdbm, ldcf), its init slot called. Null
// when memory runs out (nothing is then left listed).
Backend* new_backend(const char* type, const char* second);

// Fills the operation slots from the functions the back end's plug-ins offer: 0, or the
// code of the lookup that failed.
int assign_backend_functions(Backend* be);

// Hands a configuration line (file may be null, argv null-terminated) or a finishing call
// (argc 0) to the back end's configure slot with mode SLAPI_CONF_MODE_*: its result, 1 when
// the back end has no configure slot or the block cannot be filled. The first non-zero
// result is kept in be_config_result.
int configure_backend(Backend* be, const char* file, int line, int argc, char** argv, int mode);

// Closes every back end whose type is not "ldbm" and that has a close slot.
void close_backends();

// 1 when the DN lies at or below the suffix (compared without regard to case; the suffix
// must match the whole DN or follow an unescaped ","), else 0.
int suffix_match(const char* dn, const char* suffix);

// Releases every back end of g_backends (closing none) and empties the list.
void reset_backends();

// The back end holding the DN: the one with the longest matching suffix, or null.
Backend* backend_for_dn(const char* dn);
