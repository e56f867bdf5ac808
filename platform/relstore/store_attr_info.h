/* The store's attribute descriptions: for every attribute type of the schema, the table that
 * keeps its values, the longest value it takes, whether the table has the long-value
 * columns, the syntax flags the bulk loader writes rows by, and the bulk loader's own load
 * state and load file for the attribute.
 *
 * The descriptions are made from the attribute types of schema files in RFC 4512 form
 * ("attributetypes: ( OID NAME ... SUP ... SYNTAX OID{length} ... )"): on first use from
 * every "*.at" file in the installation's "etc" directory, with those of the schema files
 * the configuration names (attr_info_add_configured), or from the files given to
 * attr_info_load. A type without SYNTAX inherits its superior's syntax and length.
 *
 * Table of an attribute: its first name upper-cased, without a "zorvex-" prefix, with "-"
 * made "_" (zorvex-memberGroup is kept in MEMBERGROUP), qualified with the schema set by
 * attr_info_set_schema. Columns: EID, the value column (named as the table), and then either
 * R<table> (the value reversed) or, with long-value columns, <table>_PREFIX and
 * <table>_RTAIL; the member and uniquemember tables add LDIFLINE.
 *
 * Not thread-safe: the bulk loader uses the descriptions from its one thread.
 */
#ifndef LDA_RELSTORE_STORE_ATTR_INFO_H
#define LDA_RELSTORE_STORE_ATTR_INFO_H

#include <stdio.h>

#include "dbx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Syntax flags of an attribute description. */
#define ATTR_SYNTAX_DN 0x1
#define ATTR_SYNTAX_BINARY 0x4
#define ATTR_SYNTAX_INTEGER 0x20
#define ATTR_SYNTAX_BOOLEAN 0x40
#define ATTR_SYNTAX_TIME 0x80     /* generalized time */
#define ATTR_SYNTAX_UTC_TIME 0x100 /* UTC time */
#define ATTR_SYNTAX_NAME_UID 0x200 /* with ATTR_SYNTAX_DN: a DN and an optional UID */

/* Load states of a load file (0: the attribute has no load file in this run). */
#define LOAD_READY 101
#define LOAD_FAILED 102
#define LOAD_SUCCEEDED 103

/* Values longer than this many bytes need the long-value columns. */
#define ATTR_SHORT_VALUE_BYTES 240

typedef struct attr_info {
  char* ai_name;     /* the type's first name, as the schema spells it */
  char** ai_names;   /* every name of the type, null-terminated */
  char* ai_table;    /* the qualified table name ("SCHEMA.TABLE", or "TABLE" without a schema) */
  char* ai_column;   /* the value column: the unqualified table name */
  int ai_max_length; /* the longest value in bytes */
  int ai_long_columns; /* non-zero: the table has the prefix and reversed-tail columns */
  int ai_syntax;       /* ATTR_SYNTAX_* flags; 0 for text */
  int ai_load_state;   /* 0 or LOAD_* */
  FILE* ai_file;       /* the attribute's open load file, or null */
  int ai_table_flag;   /* 0 unknown, 1 table created, 2 creation failed */
} attr_info;

/* Adds the attribute types of one schema file: 0, or -1 when it cannot be read. A type
 * whose name is already known replaces nothing. */
int attr_info_load(const char* path);
/* Adds the attribute types of a schema file the configuration names (an include file or
 * the additions file), beside those of the installation's "*.at" files: 0, or -1 when it
 * cannot be read. */
int attr_info_add_configured(const char* path);
/* Forgets every description; the next lookup reads the installation's files again. */
void attr_info_reset(void);
/* The schema that qualifies table names (an empty or null schema: none). */
void attr_info_set_schema(const char* schema);

/* The description of a type (any of its names, any case, options such as ";binary"
 * ignored), or null when the schema does not know it. */
attr_info* attr_get_info(const char* name);

/* Calls fn on every description in the order the schema gave them; the first non-zero
 * result ends the walk and is the result; 0 otherwise. */
typedef int (*attr_info_fn)(attr_info* info, void* argument);
int attr_info_apply(attr_info_fn fn, void* argument);

/* Takes the length of every attribute table of the connection's schema that exists from
 * the store's own record of it (its catalogue), in place of the schema's "{n}": a column
 * that widcol widened takes longer values from then on, and one of a table with the
 * long-value columns is described so. Tables that do not exist keep the schema's length,
 * which their creation uses. 0, or 80 when the catalogue cannot be read. */
int attr_info_use_table_lengths(DBXHDBC hdbc);

/* Makes the attribute's table and its indexes in one transaction, or the indexes an
 * existing table lacks: 0, or 80 when the store refuses. */
int create_attr_table(const attr_info* info, DBXHDBC hdbc);
/* Records whether the table was made: 1 created, 2 failed. */
void set_attr_table_flag(attr_info* info, int flag);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace lda::store {
// The words of a schema definition ("( 2.5.6.6 NAME 'person' MUST ( sn $ cn ) )"): "(",
// ")", quoted texts without their quotes, and the other words as they stand.
std::vector<std::string> schema_definition_words(const std::string& text);
// The schema files given to attr_info_add_configured since the last reset, in that order.
std::vector<std::string> configured_schema_files();
}  // namespace lda::store
#endif

#endif
