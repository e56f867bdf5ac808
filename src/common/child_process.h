// What every program of ours does about the processes around it: a peer that closes a
// socket or pipe becomes an error code of the write, never a dead process; and a program
// we start gets only the environment it needs, never the caller's (a CGI program's
// request variables would otherwise live on in a server's environment).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace lda {

// Ignores SIGPIPE for the whole process; writes to a closed peer fail with EPIPE.
void ignore_broken_pipes() noexcept;

// Ignores SIGXFSZ for the whole process: a write past the file-size limit fails with EFBIG,
// as a write to a full disk fails with ENOSPC.
void ignore_file_size_signal() noexcept;

// The environment for a child program, as "NAME=value" texts: PATH (a fixed system one
// when the caller has none), TZ, LANG, LANGUAGE and every LC_* of the caller, the Kerberos
// settings KRB5_KTNAME and KRB5_CONFIG, and the caller's values of the names in also.
std::vector<std::string> child_environment(std::initializer_list<const char*> also = {});

// The texts of environment as an execve array (pointers into environment, null-ended).
std::vector<char*> environment_array(std::vector<std::string>& environment);

}  // namespace lda
