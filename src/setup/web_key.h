// The web key file: the key of the web administration's login cookie, which the login
// page reads back (3 lines of 8 items " 0x" and two lower-case hexadecimal digits: 24
// key bytes, each line ended by a line feed).
//
// A new key never tears and never leaks: it is written to a new temporary file (mode
// 0600, made exclusively, links not followed) in the key directory (made 0700 when
// missing), synced, given the directory's owner and group when run as root (the reader
// accepts only its own user's or root's key), and renamed over the old file. On any
// failure the old key stays as it was. A link planted at the file's name is replaced,
// never followed.
#pragma once

#include <string>

namespace lda::setup {

inline constexpr const char* kWebKeyName = "webk";

// <home>/webk.
std::string web_key_directory(const std::string& home);

// True when the directory, or the key file in it, is missing or the file is empty.
bool web_key_needed(const std::string& directory);

// Writes a key of 24 new random bytes; 0, or -1 when it could not be written.
int write_new_web_key(const std::string& directory);

}  // namespace lda::setup
