/* Which other programs use a store database: the bulk loader runs only while none does.
 *
 * get_apps(database, &flags) sets flag bit 0 when another connection holds the database
 * (an immediate probe for an exclusive lock fails: a writer, or a reader in a
 * transaction). The instance is the current one (QUARNINSTANCE). 0, or 80 when the
 * database cannot be opened (flags then 0).
 */
#ifndef LDA_RELSTORE_STORE_APPS_H
#define LDA_RELSTORE_STORE_APPS_H

#ifdef __cplusplus
extern "C" {
#endif

enum { APPS_DATABASE_IN_USE = 0x1 };

int get_apps(const char* database, unsigned* flags);

#ifdef __cplusplus
}
#endif

#endif
