/* utilcore: the server utility library's helpers that the front end calls: attribute type
 * and value normalisation, attribute syntaxes from the schema files, the filter tree and
 * its release, and growable text arrays.
 *
 * Memory: every text, array and filter node handed across here comes from malloc and is
 * released with free (or filter_free / charray_free).
 *
 * Attribute syntaxes come from schema files of ours ("*.syntax" in the installation's
 * "etc/schema" directory, read on first use, or whatever attr_syntax_load was given). Each
 * line names an attribute type with its aliases, separated by commas, and its syntax words:
 *     cn,commonName   cis
 *     userPassword    bin password
 * The words are cis, ces, bin, tel, dn, int and password; "#" starts a comment.
 */
#ifndef LDA_UTILCORE_H
#define LDA_UTILCORE_H

#include <lber.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Syntax bits. 0 means the attribute type is not known. */
#define SYNTAX_CIS 0x01      /* case-ignore text: normalised to upper case */
#define SYNTAX_CES 0x02      /* case-exact text */
#define SYNTAX_BIN 0x04      /* bytes, compared as they stand */
#define SYNTAX_TEL 0x08      /* telephone number: blanks and "-" dropped, upper case */
#define SYNTAX_DN 0x10       /* distinguished name */
#define SYNTAX_INT 0x20      /* integer */
#define SYNTAX_PASSWORD 0x40 /* a secret: never traced or shown */

/* Adds the syntaxes of one schema file; 0, or -1 when it cannot be read (nothing added). A
 * line that cannot be understood is skipped. */
int attr_syntax_load(const char* path);
/* Forgets every loaded syntax and schema definition; the next lookup reads the
 * installation's files again. */
void attr_syntax_reset(void);

/* The syntax bits of an attribute type (any case, options such as ";binary" ignored), or 0
 * when the type is unknown. A type the syntax files do not name is looked up in the
 * installation's schema definitions (the ".at" files in etc): by any of its names or its
 * OID, then the types it derives from (SUP), so "2.5.4.35" is userPassword. */
int attr_syntax_for_filter(const char* type);

/* Non-zero when values of the type are secrets: a password syntax in the schema, or a name
 * that says so ("...password...", "...credentials...", "...secret...", "...pkcs12...",
 * "...pw", "...pwd"; any case: unicodePwd, userPKCS12),
 * so that an unknown secret is still kept out of traces and logs. The type is resolved as
 * attr_syntax_for_filter resolves it: an OID or another name of a secret type is secret. */
int attr_is_password(const char* type);

/* A search filter's text (RFC 2254) as it may be traced or logged: the value of every
 * assertion on a secret type (attr_is_password; an extensible match's rule is looked past)
 * replaced by hidden, the rest as it stands. Null when filter or hidden is null or memory
 * runs out; the caller frees the text. */
char* filter_text_masked(const char* filter, const char* hidden);

/* Lower-cases the type in place and returns it. */
char* attr_normalize(char* type);

/* Normalises a zero-terminated value in place (it never grows) by its syntax: 0, 34 for a
 * text that is not a distinguished name under SYNTAX_DN, 21 for a non-number under
 * SYNTAX_INT. */
int value_normalize(char* value, int syntax);
/* The same on a berval whose bytes are zero-terminated; bv_len is updated. */
int value_normalize_berval(struct berval* value, int syntax);

/* Upper-cases UTF-8 text in place; a character whose upper case has another encoded length
 * is left as it is. */
void utfToUpper(char* text);

/* The search filter tree. Tags are those of the LDAP filter encoding. */
#define LDAP_FILTER_AND_TAG 0xA0UL
#define LDAP_FILTER_OR_TAG 0xA1UL
#define LDAP_FILTER_NOT_TAG 0xA2UL
#define LDAP_FILTER_EQUALITY_TAG 0xA3UL
#define LDAP_FILTER_SUBSTRINGS_TAG 0xA4UL
#define LDAP_FILTER_GE_TAG 0xA5UL
#define LDAP_FILTER_LE_TAG 0xA6UL
#define LDAP_FILTER_PRESENT_TAG 0x87UL
#define LDAP_FILTER_APPROX_TAG 0xA8UL

typedef struct filter_ava {
  char* ava_type;          /* normalised attribute type */
  struct berval ava_value; /* normalised value, zero-terminated */
} FilterAva;

typedef struct filter_substrings {
  char* sub_type;
  char* sub_initial; /* null when the value begins with "*" */
  char** sub_any;    /* null-terminated, or null when there are no middle pieces */
  char* sub_final;   /* null when the value ends with "*" */
} FilterSubstrings;

typedef struct filter {
  unsigned long f_choice;
  union {
    struct filter* f_list; /* AND, OR, NOT: the components, linked by f_next */
    FilterAva f_ava;       /* equality, greater-or-equal, less-or-equal, approximate */
    char* f_type;          /* presence */
    FilterSubstrings f_sub;
  } f_un;
  struct filter* f_next; /* the next component of the enclosing list */
} Filter;

/* Frees the filter and everything below it (not the filters after it in a list). */
void filter_free(Filter* filter);

/* Appends value (taken over) to the null-terminated array at *array (made when null): 0, or
 * 90 without memory (the array and the value are then left to the caller). */
int charray_add(char*** array, char* value);
void charray_free(char** array);

#ifdef __cplusplus
}
#endif

#endif
