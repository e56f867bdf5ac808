/* dirclient: the client library's locale.
 *
 * The library keeps one process-wide locale of its own, made with newlocale and never
 * installed with setlocale: a program that also runs a Java virtual machine's threads may
 * not change the C library's global locale under them. Code sets come from nl_langinfo_l,
 * conversions from iconv. Set and read it from one thread.
 */
#ifndef LDA_DIRCLIENT_LOCALE_H
#define LDA_DIRCLIENT_LOCALE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes name the library's locale; a null or empty name takes the environment's
 * (LC_ALL, else LC_CTYPE, else LANG, else "C"). 0 on success; 89 when the system has no
 * such locale, and the previous one stays. */
int ldap_set_locale(const char* name);

/* The name of the library's locale, set from the environment on first use ("C" when the
 * environment names a locale the system lacks). Valid until the next ldap_set_locale. */
const char* ldap_get_locale(void);

/* Convert a NUL-terminated text between UTF-8 and the library locale's code set into out,
 * a buffer of size bytes. 0 on success; 89 when a character has no form in the target
 * code set, the input is not valid in its own, or the result does not fit: out is then
 * empty. A text is never cut short and no character is replaced. */
int ldap_xlate_utf8_to_local(const char* in, char* out, size_t size);
int ldap_xlate_local_to_utf8(const char* in, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
