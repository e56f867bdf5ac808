/* The server's entry record as the bulk loader assembles it: a DN, an EID and a list of
 * attributes with their values in the order they came, and the entry in LDIF form.
 *
 * Memory: an entry owns its DN, attributes and values (copies from malloc); entry_free frees
 * it all. Texts handed out come from malloc and are freed by the caller with free. An entry
 * is not shared between threads.
 */
#ifndef LDA_UTILCORE_ENTRY_H
#define LDA_UTILCORE_ENTRY_H

#include <lber.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Attribute {
  char* a_type;           /* the type as it was first given */
  struct berval** a_vals; /* null-terminated; each value NUL-terminated past bv_len */
  struct Attribute* a_next;
} Attribute;

typedef struct Entry {
  char* e_dn;         /* the DN as the entry text prints it */
  long e_id;          /* the EID, 0 until one is given */
  Attribute* e_attrs; /* in order of first appearance */
} Entry;

/* A new empty entry (all fields zero), or null without memory. */
Entry* entry_alloc(void);

/* Replaces the entry's DN by a copy of dn. 0, or 90 without memory. */
int entry_set_dn(Entry* e, const char* dn);

/* Appends copies of the values vals (null-terminated) to the attribute type of e, which is
 * made when e has none of that type (types compared without regard to case). 0, 1 for a null
 * argument, 90 without memory (e is left whole). */
int attr_merge(Entry* e, const char* type, struct berval** vals);

/* The attribute of that type (any case), or null. */
Attribute* attr_find(const Entry* e, const char* type);

/* Frees e with everything it owns; null is allowed. */
void entry_free(Entry* e);

/* The entry in LDIF form: "dn: DN" and one "type: value" line per value (base64 "type::"
 * for a value that is not safe text, folded lines), each ending in a line feed. *length
 * gets the text's length. Null without memory. printable is accepted for the callers'
 * sake; values are always written whole. */
char* entry2str(const Entry* e, int* length, int printable);

/* As entry2str, without the values of the attributes member and uniquemember. */
char* entry2str_wo_members(const Entry* e, int* length, int printable, int unused1, int unused2);

#ifdef __cplusplus
}
#endif

#endif
