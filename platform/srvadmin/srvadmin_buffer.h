// Shared by every srvadmin implementation: how a text reaches a caller's buffer.
#pragma once

#include <cstddef>
#include <string>

namespace srvadmin {

// Copies value with its terminating NUL into buffer of size bytes. SLAPD_PARAM_ERROR for a
// null or empty buffer; SLAPD_TOO_LONG, with the buffer emptied, when the text does not
// fit: a caller never sees a cut text.
int copy_out(const std::string& value, char* buffer, std::size_t size);

}  // namespace srvadmin
