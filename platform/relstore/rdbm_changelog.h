// The change-log back end's store: a suffix handler (srvplugapi_host.h) that keeps the
// change-log entries "changenumber=<n>,<suffix>" as rows of the back end's table
// <SCHEMA>.CHANGENUMBER and every other entry below the suffix (its root entry) as
// rdbm_suffix_handler keeps them.
//
// The table, made when missing:
//   CHANGENUMBER  INTEGER PRIMARY KEY  the entry's number; a second entry of a number is 68
//   CHANGETYPE    add, delete, modify or modrdn
//   TARGETDN      the DN the change was made to
//   CHANGES       the add's attributes or the modify's changes as LDIF lines, else NULL
//   NEWRDN        a modrdn's new RDN, else NULL
//   DELETEOLDRDN  TRUE or FALSE for a modrdn, else NULL
//   CHANGETIME    when the entry was written, UTC, YYYYMMDDhhmmssZ
// An internal search counts the rows below the suffix whose column of the filter's type
// matches ("objectclass" matches every row).
//
// A removed entry's row is deleted in the transaction of the next change written, or
// before a search, a new handler or the close, whichever comes first.
//
// Threads: each thread works on its own connection to the database; the host serialises
// the handler's calls, the change-log plug-in reads the table through its own.
#pragma once

#include "slapi_backend.h"

struct Slapi_SuffixHandler;

// Makes the table when missing and fills handler for the back end's suffix (the DN as
// configured). The back end must be started (mode 2). 0, 1 (not started, or no suffix),
// or 80 (the table cannot be made). The handler's context lives as long as the process;
// it reads the back end's record, which must outlive its use.
int rdbm_changelog_handler(Backend* be, const char* suffix, Slapi_SuffixHandler* handler) noexcept;

// Deletes the entries the back end's handler was asked to remove and has not yet deleted
// (they go with the next change written); the handler is not used again until it is made
// anew. For the back end's close, while its record still lives.
void rdbm_changelog_close(Backend* be) noexcept;
