// serverhost's --apply: hands each change of an LDIF change file (RFC 2849 change records:
// changetype add, delete, modify, modrdn/moddn; a record without changetype is an add) to
// the change hook of the back end holding its DN, as the back end would after completing
// it. Prints one line per change: "apply <changetype> <dn> backend=<n> rc=<hook result>"
// (backend=- and rc=32 when no back end holds the DN).
#pragma once

#include <string>

// 0, or 1 when the file cannot be read or a record is malformed (the line is named on
// standard error; the changes before it were applied).
int apply_changes(const std::string& file, const std::string& bind_dn);
