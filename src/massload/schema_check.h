// The schema check of -S yes and -S only: an entry's RDN values are added to it when it
// lacks them, and the entry must obey the object classes of the installation's schema
// files (every "objectclasses:" definition of <home>/etc/*.oc and of the schema files the
// configuration names, read once):
//   - it has objectClass values, and each names a defined class;
//   - its structural classes are one chain (each a superior of the most specific), and it
//     has one;
//   - every attribute that one of its classes, or a superior class (SUP), requires (MUST)
//     is present;
//   - every attribute it holds is required or allowed (MAY) by one of those classes,
//     unless one of them is extensibleObject.
// Attribute names compare through the attribute types of the schema (store_attr_info.h),
// so a name and its aliases are one attribute, and an option (";lang-de") is no part of the
// name. Access-control and owner data never reach the entry (entry_pass.h).
//
// Single-threaded; what was read stays for the run.
#ifndef LDA_MASSLOAD_SCHEMA_CHECK_H
#define LDA_MASSLOAD_SCHEMA_CHECK_H

#include <string>

#include "utilcore_entry.h"

namespace lda::massload {

// Adds each value of the entry's RDN that the entry lacks ("cn=a+sn=b,o=x" gives cn: a and
// sn: b). 0; 34 when the DN cannot be read; 90 without memory.
int expand_rdn(Entry* e);

// 0 when the entry obeys the schema; otherwise 65 (object class violation) and in *why what
// is wrong, for the caller's message.
int ldcf_api_schema_check(const Entry* e, std::string* why);

// Whether type (options aside, any case) is one of the attributes the directory server
// keeps of every entry itself and writes into its exports (structuralObjectClass,
// entryUUID, entryCSN, contextCSN, creatorsName, createTimestamp, modifiersName,
// modifyTimestamp): no object class needs to allow them.
bool is_server_operational(const char* type);

// Forgets the classes read, so that the next check reads the files again (for tests).
void schema_check_reset();

}  // namespace lda::massload

#endif
