/* DN ancestry over the back-end list: a DN's parent and whether a DN is a back end's
 * suffix. Both expect DNs in the server's case-normalised form (dn_normalize_case); a
 * suffix of the back-end record is normalised for the comparison. Thread-safe: they only
 * read the record.
 */
#ifndef LDA_UTILCORE_DN_TREE_H
#define LDA_UTILCORE_DN_TREE_H

#include "slapi_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parent of dn (the text after its first RDN, blanks after the comma dropped) as a new
 * text from malloc in *parent, or null in *parent when dn has a single RDN. 0; 1 for a null
 * argument; 34 when dn is empty or an RDN is unterminated (an open quote, a trailing
 * backslash); 90 without memory. be is not consulted. */
int dn_get_parent(Backend* be, const char* dn, char** parent);

/* Non-zero when dn equals one of be's suffixes (case-insensitively, after normalising the
 * suffix); 0 otherwise or for a null argument. */
int be_issuffix(Backend* be, const char* dn);

#ifdef __cplusplus
}
#endif

#endif
