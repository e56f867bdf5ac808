// How both configuration readers turn a value into a setting: stored passwords, file names,
// DNs, the password encryption code, the syslog bits, schema check levels and environment
// assignments. Start-up only, on the main thread.
#pragma once

#include <string>

// A stored password decoded (stashutil); a value that is not encoded is taken as it stands.
std::string decoded_password(const char* stored);
// A file name completed against the process-wide base directory (get_fullname).
std::string completed_name(const char* name);
// Configuration text converted to UTF-8 (the line reader's converter).
std::string to_utf8(const char* text);
// A DN in the server's case-normalised form.
std::string normalized_dn(const std::string& dn);
// Whether a DN names a Kerberos principal ("zorvex-kerberosName=" or "zorvex-kn=", any case).
bool kerberos_name(const char* dn);
// "iMASK" 0, "crypt" 4, "MD5" 3, "SHA" 2, "none" 1 (any case); any other value 0.
int pw_encoding_code(const char* value);
// The syslog bits a level word ORs in: L... 0x09, M... 0x0B, anything else 0x0F.
int syslog_bits(const char* value);
// "V3" 2, "V3_lenient" 3, "V2" 1, "NONE" 4 (any case); 0 for any other value.
int schema_check_level(const char* value);
// Puts "NAME=value" into the environment with only the name upper-cased (traced "setting
// environment variable NAME"): 0, or 1 for an empty name or a failed set.
int put_environment(const char* assignment);
std::string upper_case(std::string text);
