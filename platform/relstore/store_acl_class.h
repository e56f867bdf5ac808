/* The class of an attribute type as access-control or owner data: which attributes the
 * store keeps in its access-control tables rather than as ordinary attribute values.
 * Thread-safe (a fixed table).
 */
#ifndef LDA_RELSTORE_STORE_ACL_CLASS_H
#define LDA_RELSTORE_STORE_ACL_CLASS_H

#ifdef __cplusplus
extern "C" {
#endif

#define ACL_TYPE_NONE (-1)
#define ACL_TYPE_PROPAGATE 0x4      /* aclPropagate */
#define ACL_TYPE_ENTRY 0x8          /* aclEntry */
#define ACL_TYPE_OWNER_DATA 0x10    /* set for every owner attribute */
#define ACL_TYPE_OWNER 0x20         /* entryOwner */
#define ACL_TYPE_OWNER_PROP 0x40    /* ownerPropagate */
#define ACL_TYPE_ACL_SOURCE 0x100   /* aclSource */
#define ACL_TYPE_OWNER_SOURCE 0x200 /* ownerSource */

/* The class bits of an attribute type (any case, options such as ";binary" ignored), or
 * ACL_TYPE_NONE for ordinary attributes and a null type. */
int AttrToAclType(const char* type);

#ifdef __cplusplus
}
#endif

#endif
