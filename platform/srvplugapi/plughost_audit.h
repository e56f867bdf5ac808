// plughost's audit events: the records the server would hand to an audit plug-in, built
// from the command line and from the audit configuration entry.
#pragma once

#include <list>
#include <string>

#include "slapi_audit.h"

// An operation record and the texts and sub-records it points to.
struct HostAuditOperation {
  AuditRecord record{};
  std::list<std::string> texts;
  std::list<AuditControl> controls;
  std::list<AuditModification> modifications;
  AuditControl* control_array[17] = {};
  AuditModification* modification_array[17] = {};
  AuditBind bind{};
  AuditSearch search{};
  AuditAdd add{};
  AuditModify modify{};
  AuditDelete del{};
  AuditModifyDN modify_dn{};
  AuditEventRegistration registration{};
  AuditEventUnregistration unregistration{};
};

// An audit configuration and its path text.
struct HostAuditSettings {
  AuditConfig config{};
  std::string path;
  bool has_path = false;
};

// Builds an operation record from SPEC: "field=value" items separated by ";" (in a value,
// "\n", "\r", "\;" and "\\" stand for a line feed, a carriage return, ";" and "\"). The
// fields: op (bind, unbind, search, add, modify, delete, modrdn, extended, or a number),
// time and received (SECONDS.MS; default: now), version, ssl, auth, conn, client, port, ext,
// binddn, txn, result, control (OID:CRITICALITY, repeatable); the body: name, method, mech
// (bind); base, scope, deref, typesonly, filter, attrs (search); dn (add, modify, delete,
// modrdn), attrs (add), mod (OPERATION:TEXT, repeatable; none: no modification array);
// newrdn, deleteoldrdn, newsuperior (modrdn); event, base, scope, type (ext 1), id (ext 2).
// Texts not given are null. false and *error naming the item when SPEC is bad.
bool host_audit_operation(const std::string& spec, long now, int now_ms, HostAuditOperation* out,
                          std::string* error);

// Reads the entry "cn=audit,cn=localhost" from the LDIF file: zorvex-auditlog gives the path,
// the switches are TRUE or FALSE (any case). false and *error naming the line when the file
// cannot be read, a value is bad or the entry is missing.
bool host_audit_settings(const std::string& file, HostAuditSettings* out, std::string* error);
