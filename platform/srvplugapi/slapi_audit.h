/* The records the server hands to an audit plug-in through SLAPI_AUDIT_DATA. Their layout
 * is the server's: the plug-in only reads them. On this platform they are named structs of
 * fixed-width fields; text fields are zero-terminated and may be null.
 */
#ifndef LDA_SLAPI_AUDIT_H
#define LDA_SLAPI_AUDIT_H

#include <stdint.h>

/* Slapi_AuditData.type */
#define SLAPI_AUDIT_CONFIG 0
#define SLAPI_AUDIT_TEXT 1
#define SLAPI_AUDIT_OPERATION 2

typedef struct Slapi_AuditData {
  int32_t type;  /* SLAPI_AUDIT_* */
  void* payload; /* AuditConfig*, AuditTextRecord* or AuditRecord* */
} Slapi_AuditData;

/* Each switch is on only when it is 1. */
typedef struct AuditConfig {
  char* logPath; /* null: no file */
  unsigned char auditOn;
  unsigned char failedOnly;
  unsigned char bind, unbind, search, add, modify, del, modifyDN;
  unsigned char extOpEvent;
  unsigned char reserved[2];
} AuditConfig;

typedef struct AuditTextRecord {
  int32_t time; /* seconds since 1970 */
  int32_t milliseconds;
  int32_t kind;
  char* text;
} AuditTextRecord;

typedef struct AuditControl {
  char* oid;
  int32_t reserved1, reserved2;
  int32_t criticality; /* 0 false, 1 true, else unknown */
} AuditControl;

typedef struct AuditBind {
  char* name;
  int32_t method; /* 1 simple, 2 krbv42LDAP, 3 krbv42DSA, 4 sasl */
  char* mechanism;
} AuditBind;

typedef struct AuditSearch {
  char* base;
  int32_t scope;           /* 1 baseObject, 2 singleLevel, 3 wholeSubtree */
  int32_t derefAliases;    /* 1 never, 2 in searching, 3 finding base, 4 always */
  unsigned char typesOnly; /* 0 false, 1 true, 2 unknown */
  char* filter;
  char* attributes;
} AuditSearch;

/* Attribute and modification texts: "type: value" pairs (a value the server gives in base64
 * as "type:: value"), one pair per line, the lines separated by "\n"; no value holds a line
 * break. The audit log hides the values of password attributes. */
typedef struct AuditAdd {
  char* dn;
  char* attributes; /* the entry's attributes, "type: value" lines */
} AuditAdd;

typedef struct AuditModification {
  int32_t operation; /* 1 add, 2 delete, 3 replace */
  char* text;        /* "type: value" lines, or the type alone */
} AuditModification;

typedef struct AuditModify {
  char* dn;
  AuditModification** modifications; /* null-terminated, or null */
} AuditModify;

typedef struct AuditDelete {
  char* dn;
} AuditDelete;

typedef struct AuditModifyDN {
  char* dn;
  char* newRDN;
  unsigned char deleteOldRDN; /* as typesOnly */
  char* newSuperior;
} AuditModifyDN;

typedef struct AuditEventRegistration { /* extended operation code 1 */
  int32_t eventId;                      /* 1 LDAP_change */
  char* base;
  int32_t scope;
  char* type;
} AuditEventRegistration;

typedef struct AuditEventUnregistration { /* extended operation code 2 */
  char* id;
} AuditEventUnregistration;

typedef struct AuditRecord {
  int32_t time, milliseconds;                 /* of the operation */
  int32_t receivedTime, receivedMilliseconds; /* when the request came in */
  int32_t version;                            /* 1 or 2 (LDAP v2, v3) */
  int32_t ssl;                                /* 1: over SSL */
  int32_t authKind;                           /* 1 anonymous, 2 unauthenticated, 0 not known */
  int32_t connectionId;
  char* clientAddress;
  int32_t clientPort;
  int32_t operation; /* 1 bind 2 unbind 3 search 4 add 5 modify 6 delete 7 modify DN 8 extended */
  int32_t extendedCode; /* 1 event registration, 2 event unregistration */
  char* bindDN;
  char* transactionId;
  int32_t result;
  AuditControl** controls; /* null-terminated, or null */
  void* body;              /* Audit<Operation>* by operation, null for unbind */
} AuditRecord;

#endif
