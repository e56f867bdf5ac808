/* setupnative's plain exports, which the launchers and the configuration program use.
 *
 * Every string returned is new and belongs to the caller, who frees it with free().
 */
#ifndef LDA_SETUPNATIVE_H
#define LDA_SETUPNATIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The installation home: LDAPHOME when set and not empty, else the registry's "LDAPHome"
 * under the server key; null when neither names one (there is no built-in default) or
 * memory is short. Paths have one form here, so the long and the short form are alike. */
char* GetLDAPHome(int longForm);

/* A copy of path: the system has no separate short form of a path. */
char* getShortname(const char* path);

/* The web server parameter name, looked up first under the server's parameters key and
 * then under its service-type key; a number is given as decimal text. Null when absent. */
char* GetKeyWordValue(const char* name);

/* Writes text to the parameter where GetKeyWordValue finds it, in the value's own type (a
 * number takes text's decimal value, 0 when text is not a number). text when written;
 * null when the parameter does not exist or the registry cannot be written. */
const char* SetKeyWordValue(const char* name, const char* text);

#ifdef __cplusplus
}
#endif

#endif
