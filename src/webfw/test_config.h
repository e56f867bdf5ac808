// The developer facilities of the CGI programs, switched by the optional file
// "htmltest.cfg" in the working directory: a request trace (standard output redirected to
// the trace file while the handler runs) and the recording of each request as a numbered
// test step (its CGI environment, its POST body and the page produced). Without the file
// both are off and the object does nothing visible.
//
// "htmltest.cfg": blank-separated words read as key-value pairs, the keys below; "TestDesc"
// takes the rest of its line; the last value of a key counts; other words are skipped.
//
// Recordings lie in <TestDir>/<TestGroup>/ (both must exist): htstNN.step (the next step
// number; it must exist), htstNN.SSenv, htstNN.SSin, htstNN.SSout, with NN the test
// number and SS the step, each in two digits. They are created with mode 0600; every
// password-like field ("password", "passwd", "pwd" in its name, or a name ending in "pw")
// is recorded with an empty value, in the body, the query and the environment, the three
// credential variables are recorded empty, and no Set-Cookie line of the page is kept.
// "tcfg.log" in the working directory logs each step.
#pragma once

#include <fstream>
#include <string>

#include "value_base.h"

class CGIEnvironment;
class HTMLDoc;

class HTMLTestConfig : public ValueBase {
 public:
  // Defaults, then "htmltest.cfg" when it opens. A "Trace" or "Test" value other than
  // "true" or "false" raises std::invalid_argument("Trace") or ("Test").
  HTMLTestConfig();
  // Writes the file back when a setter changed it.
  ~HTMLTestConfig() override;
  HTMLTestConfig(const HTMLTestConfig&) = delete;
  HTMLTestConfig& operator=(const HTMLTestConfig&) = delete;

  bool getTrace() const { return trace_ == "true"; }
  bool getTest() const { return test_ == "true"; }

  // Redirects standard output to the trace file and switches the trace on.
  void enableTrace(CGIEnvironment& environment);
  // Switches the trace off (when on) and restores standard output.
  void disableTrace(CGIEnvironment& environment);

  // Records one step: docType "html" for dirweb, "prop" for srvweb. Never fails: a
  // problem ends the recording with a line in "tcfg.log".
  void genTestFile(CGIEnvironment& environment, HTMLDoc& document, const std::string& docType,
                   const std::string& progName);

  // Getters and checked setters; a setter raises std::invalid_argument(<key>) for a bad
  // value and, when save is true, writes the file at once.
  const std::string& traceValue() const { return trace_; }
  const std::string& getTraceFile() const { return traceFile_; }
  const std::string& testValue() const { return test_; }
  const std::string& getTestGroup() const { return testGroup_; }
  const std::string& getTestNo() const { return testNo_; }
  const std::string& getTestDesc() const { return testDesc_; }
  const std::string& getStepWipeout() const { return stepWipeout_; }
  const std::string& getTestDir() const { return testDir_; }

  void setTrace(const std::string& value, bool save = false);  // "true" or "false"
  void setTrace(bool on, bool save = false);
  void setTraceFile(const std::string& value, bool save = false);
  void setTest(const std::string& value, bool save = false);  // "true" or "false"
  void setTest(bool on, bool save = false);
  void setTestGroup(const std::string& value, bool save = false);
  void setTestNo(const std::string& value, bool save = false);  // digits
  void setTestDesc(const std::string& value, bool save = false);
  void setStepWipeout(const std::string& value, bool save = false);  // "yes" or "no"
  void setTestDir(const std::string& value, bool save = false);
  void resetDefaults(bool save = false);

  // Writes "htmltest.cfg" (one "key value" line a key); false when it cannot.
  bool save();

  // The recorded form of a request text: password-like fields keep their name, lose their
  // value. Exposed for tests.
  static std::string blankPasswords(const std::string& fields);
  // Names that carry a password or its confirmation: any holding "passw", "pwd" or
  // "credentials", or ending in "pw" with or without a number ("Rep_ConfirmPW1").
  static bool isPasswordField(const std::string& name);
  // True when a decoded field value is itself a request (blank- or "&"-separated pairs,
  // as a cancel URL) that holds a password-like field at some level.
  static bool nestsPassword(const std::string& value);

  std::string asDebugInfo() const override { return "HTMLTestConfig"; }

 private:
  void read();
  void changed(bool save);
  void log(const std::string& text);
  std::string groupDirectory() const;

  std::string trace_;
  std::string traceFile_;
  std::string test_;
  std::string testGroup_;
  std::string testNo_;
  std::string testDesc_;
  std::string stepWipeout_;
  std::string testDir_;
  bool changed_ = false;
  bool traceOn_ = false;
  std::string testName_;
  std::string testStepName_;
  std::ofstream log_;
};
