/* Whether an entry is a group whose membership the store keeps in its group tables. */
#ifndef LDA_RELSTORE_STORE_GROUP_H
#define LDA_RELSTORE_STORE_GROUP_H

#include "utilcore_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when an objectClass value of e (any case) is groupOfNames, groupOfUniqueNames or
 * zorvex-dynamicGroup. */
int group_type_object_check(const Entry* e);

#ifdef __cplusplus
}
#endif

#endif
