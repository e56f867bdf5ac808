/*
 * Keeps the test settings in memory with a changed flag, writes them back to disk, and records a
 * handled request as three files of a numbered step. Construction loads defaults and then the
 * file's values; setters go through changed(), which marks the object and may save, and the
 * destructor saves what is still marked. genTestFile depends on directories and a step counter
 * that exist beforehand, and passes the query and body through blankPasswords before they reach
 * the disk. That blanking is a mutual recursion, as a field value can itself be an encoded
 * request. Progress and failures go to a log opened on first use.
 */
#include "test_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "cgi_environment.h"
#include "exception.h"
#include "html_doc.h"
#include "secure_file.h"
#include "web_trace.h"

namespace {

const char* const kConfigFile = "htmltest.cfg";
const char* const kLogFile = "tcfg.log";

// An empty string is not a number here. Length is not limited, so a caller that converts the text
// must bound it first.
bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A number in exactly two characters: zero-padded, or the last two of a longer one.
std::string twoDigits(const std::string& number) {
  // "7" gives "07", "12" stays as it is and "123" gives "23".
  if (number.size() >= 2) return number.substr(number.size() - 2);
  return std::string(2 - number.size(), '0') + number;
}

// Recordings may hold request details: readable by their owner only.
bool writePrivateFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open counts only when the file is created, so a file that already exists is
  // narrowed here, before any content goes in.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    // write may take only part of the data, so the loop continues from what was written; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      written += static_cast<std::size_t>(n);
  }
  // close comes first in the expression so that the descriptor is released even after a failed
  // write, and an error reported by close also counts as failure.
  return ::close(fd) == 0 && ok;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The page without its Set-Cookie header lines.
std::string withoutCookies(const std::string& page) {
  std::string kept;
  std::size_t start = 0;
  while (start < page.size()) {
    std::size_t end = page.find('\n', start);
    end = end == std::string::npos ? page.size() : end + 1;
    // "set-cookie:" is 11 characters long; comparing in lower case catches any spelling of the
    // header name. Kept lines retain their line ends, and a last line without one is copied as it
    // stands.
    if (lower(page.substr(start, 11)) != "set-cookie:") kept.append(page, start, end - start);
    start = end;
  }
  return kept;
}

}  // namespace

HTMLTestConfig::HTMLTestConfig() {
  resetDefaults();
  // resetDefaults has just marked the object as changed. Without this line, merely constructing
  // and destroying it would write a config file. read() assigns the fields directly and leaves the
  // flag alone.
  changed_ = false;
  read();
}

HTMLTestConfig::~HTMLTestConfig() {
  // Saving comes before closing, since a failed save writes to the log and may open it.
  if (changed_ && !save()) log("\nError: unable to save test config file.");
  if (log_.is_open()) log_.close();
}

void HTMLTestConfig::read() {
  std::ifstream file(kConfigFile);
  if (!file) return;
  std::string word;
  while (file >> word) {
    if (word == "TestDesc") {
      std::string rest;
      std::getline(file, rest);
      const std::size_t start = rest.find_first_not_of(" \t\r");
      testDesc_ = start == std::string::npos ? "" : rest.substr(start);
      while (!testDesc_.empty() && (testDesc_.back() == '\r' || testDesc_.back() == ' ')) {
        testDesc_.pop_back();
      }
      continue;
    }
    std::string* target = nullptr;
    if (word == "Trace")
      target = &trace_;
    else if (word == "TraceFile")
      target = &traceFile_;
    else if (word == "Test")
      target = &test_;
    else if (word == "TestGroup")
      target = &testGroup_;
    else if (word == "TestNo")
      target = &testNo_;
    else if (word == "StepWipeout")
      target = &stepWipeout_;
    else if (word == "TestDir")
      target = &testDir_;
    // Only the unknown word is skipped; the word after it is examined as a key in its turn.
    if (target == nullptr) continue;
    std::string value;
    // A key at the very end of the file has no value and leaves the default in place.
    if (file >> value) *target = value;
  }
  if (trace_ != "true" && trace_ != "false") throw std::invalid_argument("Trace");
  if (test_ != "true" && test_ != "false") throw std::invalid_argument("Test");
}

bool HTMLTestConfig::save() {
  std::ostringstream text;
  text << "Trace " << trace_ << "\nTraceFile " << traceFile_ << "\nTest " << test_ << "\nTestGroup "
       << testGroup_ << "\nTestNo " << testNo_ << "\nTestDesc " << testDesc_ << "\nStepWipeout "
       << stepWipeout_ << "\nTestDir " << testDir_ << "\n";
  try {
    lda::write_file_atomically(kConfigFile, text.str(), 0644);
  } catch (const std::exception&) {
    return false;
  }
  // Cleared only after a successful write, so that a failed save is tried again by the destructor.
  changed_ = false;
  return true;
}

void HTMLTestConfig::changed(bool saveNow) {
  changed_ = true;
  if (saveNow && !save()) log("\nError: unable to save test config file.");
}

void HTMLTestConfig::setTrace(const std::string& value, bool saveNow) {
  if (value != "true" && value != "false") throw std::invalid_argument("Trace");
  trace_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setTrace(bool on, bool saveNow) {
  // The explicit std::string is essential: a bare "true" literal would convert to bool rather than
  // to std::string, and this overload would call itself without end.
  setTrace(std::string(on ? "true" : "false"), saveNow);
}

void HTMLTestConfig::setTraceFile(const std::string& value, bool saveNow) {
  traceFile_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setTest(const std::string& value, bool saveNow) {
  if (value != "true" && value != "false") throw std::invalid_argument("Test");
  test_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setTest(bool on, bool saveNow) {
  setTest(std::string(on ? "true" : "false"), saveNow);
}

void HTMLTestConfig::setTestGroup(const std::string& value, bool saveNow) {
  testGroup_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setTestNo(const std::string& value, bool saveNow) {
  // The check comes before the assignment, so a rejected value leaves the old number and the flag
  // untouched.
  if (!isDigits(value)) throw std::invalid_argument("TestNo");
  testNo_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setTestDesc(const std::string& value, bool saveNow) {
  testDesc_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setStepWipeout(const std::string& value, bool saveNow) {
  if (value != "yes" && value != "no") throw std::invalid_argument("StepWipeout");
  stepWipeout_ = value;
  changed(saveNow);
}

void HTMLTestConfig::setTestDir(const std::string& value, bool saveNow) {
  testDir_ = value;
  changed(saveNow);
}

void HTMLTestConfig::resetDefaults(bool saveNow) {
  trace_ = "false";
  traceFile_ = "htmltest.trc";
  test_ = "false";
  testGroup_ = "";
  testNo_ = "1";
  testDesc_ = "";
  stepWipeout_ = "no";
  testDir_ = "testfiles";
  changed(saveNow);
}

void HTMLTestConfig::enableTrace(CGIEnvironment& environment) {
  // Output is redirected before the trace is switched on, so that no trace line lands in the page
  // sent to the browser.
  environment.redirectOut(traceFile_);
  webtrace::setEnabled(true);
  traceOn_ = true;
}

void HTMLTestConfig::disableTrace(CGIEnvironment& environment) {
  if (!traceOn_) return;
  // The reverse order of enableTrace: switching off flushes standard output while it still leads
  // to the trace file, and only then is the output restored.
  webtrace::setEnabled(false);
  traceOn_ = false;
  environment.restoreOut();
}

void HTMLTestConfig::log(const std::string& text) {
  if (!log_.is_open()) {
    // Creates the log with mode 0600 if it does not exist; the stream opened next would otherwise
    // create it with the wider default mode. If opening fails, the next call tries again.
    const int fd = ::open(kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    log_.open(kLogFile, std::ios::app);
  }
  if (log_) log_ << text << std::flush;
}

std::string HTMLTestConfig::groupDirectory() const {
  // Without a group the recordings lie directly in the test directory.
  return testGroup_.empty() ? testDir_ : testDir_ + "/" + testGroup_;
}

bool HTMLTestConfig::isPasswordField(const std::string& name) {
  std::string key = lower(name);
  if (key.find("passw") != std::string::npos || key.find("pwd") != std::string::npos ||
      key.find("credentials") != std::string::npos)
    return true;
  // "...PW" and its numbered forms: "Rep_ConfirmPW1", "ConfirmPW_2".
  while (!key.empty() &&
         (std::isdigit(static_cast<unsigned char>(key.back())) || key.back() == '_'))
    key.pop_back();
  // The size test keeps the subtraction from wrapping for names of fewer than two characters.
  // "ConfirmPW_2" arrives here as "confirmpw" and matches.
  return key.size() >= 2 && key.compare(key.size() - 2, 2, "pw") == 0;
}

namespace {

// Deep enough for a cancel URL inside a cancel URL; a value nested deeper that still
// holds a pair is recorded empty.
constexpr int kMaxNesting = 8;

// Declared ahead because blankLevel and blankNestedValue call each other; depth is 0 for the
// request itself and grows by one for each value opened.
bool blankLevel(std::string& text, const char* separators, int depth);

// A value that is itself a request (the pairs of a "CancelURL", blank- or "&"-separated,
// its values encoded once more): blanks its password-like fields, at every level, and
// gives it back encoded. False when there was nothing to blank.
bool blankNestedValue(std::string& value, int depth) {
  std::string nested = value;
  CGIEnvironment::decode(nested);
  // Without "=" there is no pair inside, so the value is plain text and the recursion ends.
  if (nested.find('=') == std::string::npos) return false;
  if (depth >= kMaxNesting) {
    value.clear();
    return true;
  }
  // When nothing was blanked the caller keeps the value as received, not a decoded and re-encoded
  // copy that might be spelt differently. A value that decodes to "Name=a Passwd=x" comes back as
  // the encoded form of "Name=a Passwd=".
  if (!blankLevel(nested, "& ", depth + 1)) return false;
  value = CGIEnvironment::encode(nested);
  return true;
}

// One level of name=value pairs separated by any of separators, the separators kept.
// True when a value was blanked, at this level or below.
bool blankLevel(std::string& text, const char* separators, int depth) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(start, end - start);
    // The first "=" divides the pair; later ones belong to the value.
    const std::size_t equals = token.find('=');
    if (equals != std::string::npos) {
      std::string name = token.substr(0, equals);
      std::string value = token.substr(equals + 1);
      // The decoded name is used for the test only; the token keeps the name as it was written.
      if (HTMLTestConfig::isPasswordField(CGIEnvironment::decode(name))) {
        changed = true;
        token.resize(equals + 1);
      } else if (blankNestedValue(value, depth)) {
        changed = true;
        token.resize(equals + 1);
        token += value;
      }
    }
    out += token;
    if (end < text.size()) out += text[end];
    // After the last token end equals the size, so start moves past it and the loop stops.
    start = end + 1;
  }
  text = std::move(out);
  return changed;
}

}  // namespace

bool HTMLTestConfig::nestsPassword(const std::string& value) {
  std::string nested = value;
  // The value is already decoded, so it enters at depth 1 without another decode. The blanked copy
  // is dropped and only the result counts; a value cleared for being nested too deeply also counts
  // as a hit.
  return nested.find('=') != std::string::npos && blankLevel(nested, "& ", 1);
}

std::string HTMLTestConfig::blankPasswords(const std::string& fields) {
  std::string text = fields;
  blankLevel(text, "&", 0);
  return text;
}

// The checks run before the counter is touched, and the counter is advanced before the three
// recordings are written. A recording that fails therefore still uses up its step number, and the
// remaining ones are attempted all the same.
void HTMLTestConfig::genTestFile(CGIEnvironment& environment, HTMLDoc& document,
                                 const std::string& docType, const std::string& progName) {
  log("\nExecuting genTestFile");
  // The log call above has tried to open the file, so the stream's state now tells whether
  // problems can be reported there at all.
  if (!log_) {
    std::cerr << "\nError opening log file, exiting..." << std::flush;
    return;
  }
  if (!isDirectory(testDir_)) {
    log("\nError in cmdLine = " + testDir_);
    return;
  }
  const std::string group = groupDirectory();
  if (!isDirectory(group)) {
    log("\nError in cmdLine = " + group);
    return;
  }
  // read() takes the number from the config file without the check made by setTestNo, so it is
  // made here.
  if (!isDigits(testNo_)) {
    log("\nError in TestNo = " + testNo_);
    return;
  }
  testName_ = "htst" + twoDigits(testNo_);
  const std::string base = group + "/" + testName_;

  log("\nExecuting readTestStep " + base + ".step");
  std::string step;
  {
    std::ifstream counter(base + ".step");
    // At most nine digits keep both stol and the addition in range even where long has 32 bits:
    // 999999999 + 1 still fits.
    if (!counter || !(counter >> step) || !isDigits(step) || step.size() > 9) {
      log("\n  Unable to open nextTestStep file for read access:" + base + ".step");
      return;
    }
  }
  log("\nExecuting writeTestStep " + base + ".step");
  if (!writePrivateFile(base + ".step", std::to_string(std::stol(step) + 1) + "\n")) {
    log("\n  Unable to open nextTestStep file for write access:" + base + ".step");
    return;
  }
  // Uses the number read, not the advanced one: a counter of 7 is rewritten as 8 and this step's
  // files begin with "htst01.07" for test 1.
  testStepName_ = base + "." + twoDigits(std::to_string(std::stol(step)));

  std::ostringstream env;
  env << "<docType> " << docType << "\n<progName> " << progName << "\n\n";
  for (const char* variable :
       {"SERVER_NAME", "SERVER_PORT", "REQUEST_METHOD", "PATH_INFO", "PATH_TRANSLATED",
        "SCRIPT_NAME", "CONTENT_TYPE", "CONTENT_LENGTH", "QUERY_STRING", "LANG",
        "LDA_CGIENV_HTTP_COOKIE", "LDA_CGIENV_USERNAME", "LDA_CGIENV_PASSWD", "HTTP_COOKIE"}) {
    const std::string name = variable;
    std::string value;
    if (name == "QUERY_STRING") {
      value = blankPasswords(CGIEnvironment::variable(variable));
    } else if (name != "LDA_CGIENV_HTTP_COOKIE" && name != "LDA_CGIENV_PASSWD" &&
               name != "HTTP_COOKIE") {
      value = CGIEnvironment::variable(variable);
    }
    // A withheld variable still gets its line, with an empty value, so the list of names is the
    // same in each recording.
    env << name << "=\"" << value << "\"\n";
  }
  log("\nExecuting writeEnvironment " + testStepName_ + "env");
  if (!writePrivateFile(testStepName_ + "env", env.str())) {
    log("\n  Unable to open Environment file for write access:" + testStepName_ + "env");
  }
  log("\nExecuting writeStdin " + testStepName_ + "in");
  if (!writePrivateFile(testStepName_ + "in", blankPasswords(environment.getParameters()))) {
    log("\n  Unable to open Stdin file for write access:" + testStepName_ + "in");
  }
  log("\nExecuting writeStdout " + testStepName_ + "out");
  std::string page;
  try {
    // The page is rendered into memory first, so that its cookie lines are gone before anything is
    // written to disk.
    std::ostringstream text;
    text << document;
    page = withoutCookies(text.str());
  } catch (const IException& e) {
    // A page that cannot be rendered leaves the reason in the "out" file instead of ending the
    // recording.
    page = std::string("recording failed: ") + e.what() + "\n";
  }
  if (!writePrivateFile(testStepName_ + "out", page)) {
    log("\n  Unable to open Stdout file for write access:" + testStepName_ + "out");
  }
}
