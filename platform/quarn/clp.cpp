/*
 * Runs one command given as words, or a stream of commands read from a descriptor. run_command
 * joins and splits the words, picks a handler by the first one, and turns exceptions into exit
 * codes. Between commands a connection exists as a small key=value session file: connect writes
 * it, load and commit read it, terminate removes it. serve_commands feeds run_command one request
 * at a time, setting the environment for each and answering with its exit code, while a load
 * connection may be carried from one request to the next.
 */
#include "clp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "load_command.h"
#include "loader.h"
#include "quarn.h"
#include "secure_file.h"
#include "store_connection.h"
#include "store_fault.h"

namespace lda::quarn {

namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    "usage: quarn create database <database>\n"
    "       quarn connect to <database> [user <user> [using <password>]]\n"
    "       quarn \"load from <file> of del [lobs from <path>] [modified by <modifiers>]\n"
    "              [savecount <n>] [restartcount <n>|B|D] [warningcount <n>]\n"
    "              [messages <file>] insert|restart into <table> [USING <dir>]\n"
    "              [NONRECOVERABLE]\"\n"
    "       quarn commit\n"
    "       quarn terminate\n"
    "       quarn serve     (commands from standard input, exit codes to descriptor 3)\n"
    "QUARNSESSION names the session file that keeps the connection between commands;\n"
    "QUARNINSTANCE the instance (default LDAPQUARN).\n";

using lda::store::lower_case;

std::string session_path() {
  const char* env = std::getenv("QUARNSESSION");
  if (env == nullptr || *env == '\0') {
    throw std::runtime_error("QUARNSESSION must name the session file of this connection");
  }
  return env;
}

// Rebuilds the session that connect stored. Lines without '=' and unknown keys are skipped, and if
// a key is repeated the last value wins. A file that cannot be read is reported as having no
// connection.
Session read_session() {
  std::string path = session_path();
  std::string content;
  try {
    content = lda::read_whole_file(path);
  } catch (const std::system_error&) {
    throw std::runtime_error("there is no connection (run \"quarn connect to <database>\")");
  }
  Session s;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "instance") s.instance = value;
    if (key == "database") s.database = value;
    if (key == "user") s.user = value;
  }
  // The file can have changed since connect wrote it, so the names are checked again before
  // anything uses them.
  if (!lda::store::valid_store_name(s.instance) || !lda::store::valid_store_name(s.database) ||
      !lda::store::valid_store_name(s.user)) {
    throw std::runtime_error("the session file " + path + " is damaged; connect again");
  }
  return s;
}

// The session file is written only after the store has opened, so a refused connect leaves an
// earlier session as it was. Each optional keyword comes with its value, hence 3, 5 or 7 words;
// the size test stands before the indexed ones so that no missing word is read.
int connect(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // connect to <db> [user <u> [using <pw>]]
  if (words.size() < 3 || lower_case(words[1]) != "to" ||
      !(words.size() == 3 || words.size() == 5 || words.size() == 7) ||
      (words.size() >= 5 && lower_case(words[3]) != "user") ||
      (words.size() == 7 && lower_case(words[5]) != "using")) {
    err << "quarn: connect takes \"connect to <database> [user <user> [using <password>]]\"\n";
    return kExitError;
  }
  // Fetched first, so that an unset QUARNSESSION fails before the store is touched.
  const std::string session_file = session_path();
  Session s;
  s.instance = lda::store::current_instance();
  s.database = lda::store::upper_case(words[2]);
  // Without a user clause the database name also serves as the user name.
  s.user = lda::store::upper_case(words.size() >= 5 ? words[4] : words[2]);
  for (const std::string* name : {&s.database, &s.user}) {
    if (!lda::store::valid_store_name(*name)) {
      err << "quarn: \"" << *name << "\" is not a valid name\n";
      return kExitError;
    }
  }
  std::unique_ptr<lda::store::StoreConnection> store;
  try {
    store = lda::store::StoreConnection::open(s.instance, s.database, s.user);
  } catch (const lda::store::NoInstanceError& e) {
    err << "quarn: cannot connect to " << s.database << ": " << e.what()
        << " (run quarnstart)\n";
    return kExitError;
  } catch (const lda::store::NoDatabaseError& e) {
    err << "quarn: cannot connect to " << s.database << ": " << e.what()
        << " (\"quarn create database " << s.database << "\" makes it)\n";
    return kExitError;
  } catch (const lda::store::StoreError& e) {
    err << "quarn: cannot connect to " << s.database << ": " << e.what() << "\n";
    return kExitError;
  }
  // These keys must match the ones read_session looks for.
  std::string content = "instance=" + s.instance + "\ndatabase=" + s.database +
                        "\nuser=" + s.user + "\n";
  lda::write_file_atomically(session_file, content, 0600);
  // A serving process loads through this connection next.
  offer_load_connection(s, std::move(store));
  out << "Connected to database " << s.database << " of instance " << s.instance << " as "
      << s.user << ".\n";
  return kExitSuccess;
}

int create(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (words.size() != 3 || lower_case(words[1]) != "database") {
    err << "quarn: create takes \"create database <database>\"\n";
    return kExitError;
  }
  quarn_status status{};
  if (quarn_create_database(words[2].c_str(), &status) != QUARN_OK) {
    err << "quarn: cannot create the database \"" << words[2] << "\": " << status.text << "\n";
    return kExitError;
  }
  out << "Database " << lda::store::upper_case(words[2]) << " created in instance "
      << lda::store::current_instance() << ".\n";
  return kExitSuccess;
}

// Works on the joined text, not the split words, since the load syntax has its own parser. Parsing
// comes before the session is read, so a syntax error is reported even when there is no
// connection.
int load(const std::string& text, std::ostream& out, std::ostream& err) {
  LoadCommand cmd;
  try {
    cmd = parse_load_command(text);
  } catch (const CommandError& e) {
    err << "quarn: the load command is not valid: " << e.what() << "\n";
    return kExitError;
  }
  Session session = read_session();
  LoadOutcome outcome = run_load(session, cmd, out);
  // The counts are printed for failed loads too, so that a script can see how far the load got;
  // the error, if there is one, follows on the other stream.
  out << "Number of records read      = " << outcome.read << "\n"
      << "Number of records skipped   = " << outcome.skipped << "\n"
      << "Number of rows loaded       = " << outcome.loaded << "\n"
      << "Number of records rejected  = " << outcome.rejected << "\n"
      << "Number of records committed = " << outcome.committed << "\n";
  if (!outcome.error.empty()) err << "quarn: load into " << cmd.table << ": " << outcome.error << "\n";
  return outcome.exit_code;
}

// Sets or, for an empty value, removes a variable of the environment.
void set_variable(const char* name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name);
  else
    ::setenv(name, value.c_str(), 1);
}

// write may accept only part of the text, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other failure, or a write of nothing, gives false.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Takes over requests_fd, which is closed with the stream at the end; results_fd stays the
// caller's. Each request line gets one exit code back, malformed lines included, so the sender can
// pair answers with requests by order.
int serve_commands(int requests_fd, int results_fd, std::ostream& out, std::ostream& err) {
  std::FILE* requests = ::fdopen(requests_fd, "r");
  if (requests == nullptr) {
    err << "quarn: serve cannot read its requests: " << std::strerror(errno) << "\n";
    return kExitSystem;
  }
  keep_load_connection(true);
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&line, &capacity, requests)) > 0) {
    std::string request(line, static_cast<std::size_t>(length));
    // The last line of the input may lack its line feed, so it is removed only when present.
    if (request.back() == '\n') request.pop_back();
    static const char* const kVariables[] = {"QUARNINSTANCE", "QUARNSESSION", "QUARN_FAULTS"};
    std::vector<std::string> values;
    std::size_t at = 0;
    // Cuts one value per variable and leaves at on the command, or at npos when a separator is
    // missing. With | for the separator, "A|B||commit" gives "A", "B" and "" and leaves at == 5,
    // the start of "commit".
    for (std::size_t i = 0; i < std::size(kVariables) && at != std::string::npos; ++i) {
      std::size_t end = request.find(kServeSeparator, at);
      values.push_back(request.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? end : end + 1;
    }
    int rc = kExitError;
    if (at == std::string::npos) {
      err << "quarn: serve takes lines of the instance, the session file, the faults and the "
             "command, separated by 0x1F\n";
    } else {
      // An empty value removes the variable, so a setting from the previous request does not carry
      // over into this one.
      for (std::size_t i = 0; i < values.size(); ++i) set_variable(kVariables[i], values[i]);
      lda::store::reset_injected_faults();
      const std::string command = request.substr(at);
      rc = run_command({command}, out, err);
      // A terminated session's connection is not kept for the next one.
      if (lower_case(command).rfind("terminate", 0) == 0) {
        keep_load_connection(false);
        keep_load_connection(true);
      }
    }
    // The output is flushed before the exit code is sent, so a reader that waits for the code
    // finds the command's output already written.
    out.flush();
    err.flush();
    // When the code cannot be delivered nobody is left to serve, so the loop ends as it does at
    // the end of the input, with success.
    if (!write_all(results_fd, std::to_string(rc) + "\n")) break;
  }
  // getline allocates this buffer and grows it as needed across the calls, so it is freed once,
  // after the loop.
  std::free(line);
  std::fclose(requests);
  keep_load_connection(false);
  return kExitSuccess;
}

int run_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  std::string text;
  // Joining first makes one quoted argument and several separate ones equivalent: "connect to X"
  // and connect, to, X give the same text.
  for (const std::string& a : arguments) text += (text.empty() ? "" : " ") + a;
  std::vector<std::string> words;
  try {
    words = split_words(text);
  } catch (const CommandError& e) {
    err << "quarn: " << e.what() << "\n";
    return kExitError;
  }
  // The test for no words comes first because the others read words[0]. Help that was asked for
  // goes to out with success; an empty command gets the same text on err with an error code.
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "-?") {
    (words.empty() ? err : out) << kUsage;
    return words.empty() ? kExitError : kExitSuccess;
  }
  const std::string command = lower_case(words[0]);
  try {
    if (command == "create") return create(words, out, err);
    if (command == "connect") return connect(words, out, err);
    if (command == "load") return load(text, out, err);
    if (command == "commit" && words.size() == 1) {
      // The result is dropped: the call is there for the exception it throws when there is no
      // usable session.
      read_session();
      out << "The command completed successfully.\n";
      return kExitSuccess;
    }
    if (command == "terminate" && words.size() == 1) {
      std::error_code ec;
      // With an error code passed, remove does not throw, so terminate also succeeds when no
      // session file exists.
      fs::remove(session_path(), ec);
      out << "The command completed successfully.\n";
      return kExitSuccess;
    }
  } catch (const std::system_error& e) {
    // std::system_error is itself a std::exception, so this handler has to stay ahead of the
    // general one, or system failures would lose their own exit code.
    err << "quarn: " << e.what() << "\n";
    return kExitSystem;
  } catch (const std::exception& e) {
    err << "quarn: " << e.what() << "\n";
    return kExitError;
  }
  // Also reached by commit or terminate with extra words, since those match only when they stand
  // alone.
  err << "quarn: \"" << text << "\" is not a command this program takes\n" << kUsage;
  return kExitError;
}

}  // namespace lda::quarn
