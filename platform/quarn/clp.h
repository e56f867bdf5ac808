// The command line processor: one command per run, as the load scripts call it.
//
//   quarn create database <database>
//   quarn connect to <database> [user <user> [using <password>]]
//   quarn "load from <file> of del ... insert|replace|restart into <table> ..."   (load_command.h)
//   quarn commit
//   quarn terminate
//
// create makes a new database of the instance (quarn_create_database); connect opens only
// a database that exists.
//
// The words may come as one argument or as several (they are joined with blanks). The
// connection lives from one run to the next in the session file that QUARNSESSION names:
// connect writes it (instance, database and user, mode 0600; never the password),
// terminate removes it. Each load commits its own work, so commit has nothing left to do
// and only checks that there is a connection. The password is accepted and not used (the
// store has no users), so a script may pass a reference to it, such as the literal text
// %LOAD_DB_PASSWORD%, and keep the password itself off every command line.
//
// Exit codes: loader.h (0 done, 2 done with rejected records, 4 failed, 8 could not work).
//
//   quarn serve
//
// serves many commands in one process, so that a script's loads share one start and one
// connection: it reads requests from standard input, one a line, each the values of
// QUARNINSTANCE, QUARNSESSION and QUARN_FAULTS (the test faults, store_fault.h) for the
// command and the command text, separated by the byte 0x1F; runs each as run_command
// would in a process of its own and writes its exit code and a line feed to descriptor 3.
// It ends at the end of its input (or when descriptor 3 is closed), with 0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lda::quarn {

int run_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

inline constexpr char kServeSeparator = '\x1f';
inline constexpr int kServeResultFd = 3;

// Serves the requests read from requests_fd, writing each exit code to results_fd.
int serve_commands(int requests_fd, int results_fd, std::ostream& out, std::ostream& err);

}  // namespace lda::quarn
