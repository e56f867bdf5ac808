// The audit log's record texts, built from the records the server hands over.
#pragma once

#include <string>

#include "slapi_audit.h"

// The time text of t and ms in the local time zone, such as
// "2003-01-15-08:05:09.042-05:00" (with "DST" added while daylight saving time is in force).
std::string lda_audit_time_text(long t, int ms);

// A text event's line: its time text, "--" and the text, into *out. A line break inside the
// text is escaped; a final one is kept. false when memory runs out.
bool lda_audit_text_line(const AuditTextRecord* record, std::string* out);

// An operation's record (header, controls, body) into *out, by the switches of config:
// 1 built, 0 the operation's switch is off, -97 not audited, -98 invalid operation or
// extended operation code, -99 out of memory.
int lda_audit_record_text(const AuditConfig* config, const AuditRecord* record, std::string* out);
