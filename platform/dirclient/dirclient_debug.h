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
