// Change texts of replication: what the change hooks hand the store for each change, and
// how a stored modify text turns back into a modification list when stored changes are
// loaded at start-up.
//
// A modify text holds one block per modification: "add:", "delete:", "replace:" or
// "increment:" (RFC 4525, one value: the amount) and the
// attribute on the first line, then one LDIF line per value ("attr: value" or
// "attr:: base64"), then a line holding only "-". A modification without values has no
// value lines; an empty value line in a "delete" or "replace" block (as older stores
// wrote for a replace without values) stands for no value.
//
// Every list here is from malloc with its values (binary, LDAP_MOD_BVALUES) and is freed
// with repl_mods_free. No shared state: safe from any thread.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <string>

// The modify text of a modification list (null-terminated), from malloc, its length (the
// terminating zero excluded) in *length. Null without memory.
char* repl_modify_text(LDAPMod** modifications, std::size_t* length);

// The add text of an entry: "dn: <dn>" and one LDIF line per value of its attributes
// (a null-terminated LDAPMod list, string or binary values). From malloc, its length in
// *length; null without memory.
char* repl_add_text(const char* dn, LDAPMod** attributes, std::size_t* length);
// Reads an add text back into *attributes (LDAP_MOD_ADD, binary values, one modification
// per attribute in order first met; the "dn" line is skipped). 0, 1 for a line that
// cannot be read, 90 without memory; *why (when given) says what failed.
int repl_add_parse(const char* text, LDAPMod*** attributes, std::string* why = nullptr);

// "delete:<dn>\n" and "newrdn:<rdn>\ndeleteoldrdn:<0|1>\n", the latter followed by
// "newsuperior:<dn>\n" when a new superior is given (null: none); from malloc, null
// without memory.
char* repl_delete_text(const char* dn);
char* repl_modrdn_text(const char* new_rdn, int delete_old_rdn, const char* new_superior);

// A rename's text read back.
struct ReplModRdn {
  std::string new_rdn;
  int delete_old_rdn = 0;
  bool has_new_superior = false;
  std::string new_superior;
};
// 0; 1 when the newrdn: line or a deleteoldrdn: line of 0 or 1 is missing (*why says
// which); 90 without memory.
int repl_modrdn_parse(const char* text, ReplModRdn* out, std::string* why);

// Parses a modify text into *modifications (null-terminated, binary values). Every value of
// one kind and attribute (any case) joins one modification, kept in the order first met;
// text after the last "-" line is ignored. 0; 1 for a block whose type is not "add",
// "delete", "replace" or "increment" or a value line that cannot be read; 90 without memory. On failure
// *modifications is null. A line that begins with a space continues the line before it
// (long values are stored folded).
extern "C" int ReModifyParse(const char* text, LDAPMod*** modifications);
// The same, with what failed in *why (which line could not be read; never a value).
int repl_modify_parse(const char* text, LDAPMod*** modifications, std::string* why);

// Frees a list made here (or any list whose every part is from malloc). Null is accepted.
void repl_mods_free(LDAPMod** modifications);

// A copy of a modification list with binary values, from malloc; null without memory.
LDAPMod** repl_mods_copy(LDAPMod* const* modifications);
