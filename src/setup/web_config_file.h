// Where the web servers the configuration program knows keep their configuration file,
// found through their keys in the registry stand-in (all under HKEY_LOCAL_MACHINE).
#pragma once

#include <string>

namespace lda::setup {

// Kinds: 0 FastTrack, 1 FastTrack when its file may be written else Enterprise, 2
// Enterprise, 3 Pellion Go Webserver, 4 Pellion, 8 Zorvex HTTP Server, 9 Apache. The path
// ("/" as it stands), or an empty string when the server, its version subkey or the value
// is not found or the kind is not listed.
std::string web_config_file(int kind);

}  // namespace lda::setup
