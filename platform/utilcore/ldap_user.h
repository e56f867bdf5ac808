/* utilcore: acting for the directory's database user.
 *
 * The store has no users of its own (its files' permissions protect it), so there is no
 * identity to take on: the call only checks its arguments.
 */
#ifndef LDA_UTILCORE_LDAP_USER_H
#define LDA_UTILCORE_LDAP_USER_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the process may act for user; 89 when user or password is null. */
int become_ldap_user(const char* user, const char* password);

#ifdef __cplusplus
}
#endif

#endif
