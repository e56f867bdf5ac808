// The web server's parameters in the registry stand-in: looked up under the server's
// parameters key first, then under its service-type key.
#pragma once

#include <optional>
#include <string>

namespace lda::setup {

inline constexpr const char* kWebParametersKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters";
inline constexpr const char* kWebServiceTypeKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ServiceProvider\\ServiceTypes\\W3SVC";

// The value as text (a number in decimal); nullopt when neither key holds it.
std::optional<std::string> read_web_parameter(const std::string& name);

// Rewrites an existing value in its own type: a number takes text's decimal value, or 0
// when text is not a whole decimal number. false when neither key holds it. Throws
// std::system_error when the registry cannot be written.
bool write_web_parameter(const std::string& name, const std::string& text);

}  // namespace lda::setup
