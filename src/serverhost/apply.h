// serverhost's --apply: hands each change of an LDIF change file (RFC 2849 change records:
// changetype add, delete, modify, modrdn/moddn; a record without changetype is an add) to
// the change hook of the back end holding its DN, as the back end would after completing
// it. Prints one line per change: "apply <changetype> <dn> backend=<n> rc=<hook result>"
// (backend=- and rc=32 when no back end holds the DN).
#pragma once

#include <string>

// A modrdn/moddn record's "newsuperior:" moves the entry (an LDAP ModifyDN with
// newSuperior); a move the store cannot make (under another back end or none, below the
// entry itself, into or out of cn=localhost) is refused (71 or 53) with the reason on
// standard error.

// The exit status when every record was read and some change was refused.
inline constexpr int kApplyRefused = 4;

// 0; 1 when the file cannot be read or a record is malformed (the line is named on
// standard error; the changes before it were applied); kApplyRefused when a change was
// refused (any result but 0). Refusals are counted on standard error ("serverhost: 2 of
// 5 changes were refused").
int apply_changes(const std::string& file, const std::string& bind_dn);
