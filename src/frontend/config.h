// The flat configuration reader: reads the server configuration in its keyword form (by
// default "slapd.conf" in the installation's "etc" directory) into the process-wide
// settings (server_state()) and the back-end list (g_backends), each back end configured
// line by line through its configure slot.
//
// The file has a global section up to the first "database" line; every later line belongs
// to the back end the last "database" line made. Keywords compare without regard to case.
// "include FILE" (back-end section) reads another file in place; a file already being read
// (by device and inode) is refused with 54 and message 89.
//
// Results: 0; 1 (file cannot be opened, unknown keyword, keyword without value,
// configure and directive failures); 19 (a back end failed at finish); 24 (no administrator
// DN); 54 (include cycle); 80 (bad schema check value, plug-in creation); 90 (memory).
// Passwords never reach a trace: a line whose keyword names a password is traced as the
// keyword and "xxxx".
//
// Start-up only, on the main thread (the line reader is process-wide).
#pragma once

// server_mode: 1 in the server (plug-in directives act, the notification plug-in is made),
// 0 in the tools. finish: run the closing checks and publish. recovery: back ends are
// marked not to be started. caller_kind: CALLER_SERVER or CALLER_MASSLOAD.
int read_config(const char* file, int server_mode, int finish, int recovery, int caller_kind);

// The LDIF configuration reader (through confkit), filling the same state. file null: the
// installation's configuration file. Results as above, plus 32 (no "cn=Configuration"),
// 118 (SSL security requested), 1 (confkit bind or walking failure).
int read_config32(const char* file, int server_mode, int ignored, int recovery, int caller_kind);

// The socket limit init set and the finish of read_config lowers below the connection
// limit.
inline constexpr int kConnectionLimit = 75000;
