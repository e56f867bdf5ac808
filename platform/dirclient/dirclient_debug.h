/* dirclient: the client library's debug print.
 *
 * A debug text carries a 32-bit level word (0xC8nn0000 in this system's callers). It is
 * written when the process-wide word ldap_debug shares a bit with the level; the default
 * output is standard error, one text as given (callers end their texts with "\n"). Tests
 * may install a sink that receives every written text instead.
 */
#ifndef LDA_DIRCLIENT_DEBUG_H
#define LDA_DIRCLIENT_DEBUG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The level words in use: one for each kind of text. */
#define DIRCLIENT_DEBUG_ENTRY_EXIT 0xc8010000u /* entry and return of functions */
#define DIRCLIENT_DEBUG_REPLICATION 0xc8030000u
#define DIRCLIENT_DEBUG_SSL 0xc8040000u
#define DIRCLIENT_DEBUG_FILTER 0xc8070000u
#define DIRCLIENT_DEBUG_THREAD 0xc80b0000u
#define DIRCLIENT_DEBUG_REPLICATION_PROCESSING 0xc80c0000u
#define DIRCLIENT_DEBUG_CONFIG 0xc80d0000u
#define DIRCLIENT_DEBUG_PROGRESS 0xc80f0000u
#define DIRCLIENT_DEBUG_ERROR 0xc8110000u
#define DIRCLIENT_DEBUG_PLUGIN 0xc8130000u

extern unsigned int ldap_debug;

unsigned int read_ldap_debug(void);
void write_ldap_debug(unsigned int level);

void PrintDebug(unsigned int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void PrintDebugVa(unsigned int level, const char* format, va_list arguments);

/* The sink receives the level and the formatted text; null restores standard error. */
typedef void (*dirclient_debug_sink)(unsigned int level, const char* text);
void dirclient_set_debug_sink(dirclient_debug_sink sink);

#ifdef __cplusplus
}
#endif

#endif
