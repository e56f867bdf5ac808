/* dirclient: the client library's locale.
 *
 * The library keeps one process-wide locale of its own, made with newlocale and never
 * installed with setlocale: a program that also runs a Java virtual machine's threads may
 * not change the C library's global locale under them. Set and read it from one thread.
 */
#ifndef LDA_DIRCLIENT_LOCALE_H
#define LDA_DIRCLIENT_LOCALE_H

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

#ifdef __cplusplus
}
#endif

#endif
