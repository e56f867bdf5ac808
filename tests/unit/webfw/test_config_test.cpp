// The test configuration file and the recording of a request step.
#include "test_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "cgi_environment.h"
#include "html_doc.h"
#include "test_support.h"

namespace {

// The configuration, its log and the recordings use relative paths, so each test runs inside its
// own directory. The order of the members matters: cwd_ is built from dir_ and destroyed before
// it, so the process has left the directory by the time dir_ goes.
class HTMLTestConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  WorkingDirectory cwd_{dir_.path()};
};

TEST_F(HTMLTestConfigTest, WithoutAFileEverythingIsOff) {
  {
    // The block ends the object before the directory is checked, so a file written on destruction
    // would be noticed too.
    HTMLTestConfig config;
    EXPECT_FALSE(config.getTrace());
    EXPECT_FALSE(config.getTest());
    EXPECT_EQ(config.getTraceFile(), "htmltest.trc");
    EXPECT_EQ(config.getTestDir(), "testfiles");
    EXPECT_EQ(config.getTestNo(), "1");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "nothing is written";
}

// Words are read as key and value pairs across line ends, and the unknown word "noise" is skipped
// without taking TestNo as its value. TestDesc is the exception: it takes everything up to the end
// of its line, including what looks like another pair.
TEST_F(HTMLTestConfigTest, ReadsKeyValueWords) {
  writeFile("htmltest.cfg",
            "Trace true TraceFile t.trc\nnoise TestNo 7\n"
            "TestDesc regression run 3 Test true\nTestNo 8\n");
  HTMLTestConfig config;
  EXPECT_TRUE(config.getTrace());
  EXPECT_EQ(config.getTraceFile(), "t.trc");
  EXPECT_EQ(config.getTestDesc(), "regression run 3 Test true");
  EXPECT_FALSE(config.getTest()) << "TestDesc took the rest of its line";
  EXPECT_EQ(config.getTestNo(), "8") << "the last value counts";
}

TEST_F(HTMLTestConfigTest, BadSwitchValuesFailConstruction) {
  for (const char* content : {"Trace yes", "Test 1"}) {
    writeFile("htmltest.cfg", content);
    // A try block is used because the message matters as well: it names the switch that had the
    // bad value.
    try {
      HTMLTestConfig config;
      ADD_FAILURE() << content;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(content).substr(0, 4) == "Test" ? "Test" : "Trace");
    }
  }
}

TEST_F(HTMLTestConfigTest, SettersCheckAndTheFileIsWrittenBack) {
  {
    HTMLTestConfig config;
    // The explicit std::string matters if there is a bool overload: a bare literal would choose
    // it, since pointer to bool ranks above a conversion to a class type.
    EXPECT_THROW(config.setTrace(std::string("yes")), std::invalid_argument);
    EXPECT_THROW(config.setStepWipeout("maybe"), std::invalid_argument);
    EXPECT_THROW(config.setTestNo("7a"), std::invalid_argument);
    config.setTest(true);
    config.setTestDesc("two words");
  }
  // The refused values have left no trace, as Trace, StepWipeout and TestNo still show their
  // defaults. An empty TestGroup is written as the key with a trailing space.
  EXPECT_EQ(readFile("htmltest.cfg"),
            "Trace false\nTraceFile htmltest.trc\nTest true\nTestGroup \nTestNo 1\n"
            "TestDesc two words\nStepWipeout no\nTestDir testfiles\n");
  HTMLTestConfig again;
  EXPECT_TRUE(again.getTest());
  EXPECT_EQ(again.getTestDesc(), "two words");
}

TEST_F(HTMLTestConfigTest, RecordsAStepWithoutSecrets) {
  writeFile("htmltest.cfg", "Test true TestNo 7 TestGroup g");
  // The step file holds the number for the next recording: 4 gives the files ending in .04in,
  // .04out and .04env, and the counter then moves to 5.
  writeFile("testfiles/g/htst07.step", "4\n");
  // The page begins with a cookie header so that the recorded output can show that this line is
  // left out.
  writeFile("page.htm", "Set-Cookie: ldapweb=x; path=/\nvalue <!--%%V%%-->");
  ::setenv("QUERY_STRING", "Action=Login&Rep_Password=q", 1);
  ::setenv("HTTP_COOKIE", "ldapweb=secret", 1);
  HTMLDoc::setHTMLPath("");
  HTMLTestConfig config;
  CGIEnvironment request("Password=p&dbuserpw=d&StepWipeout=x", "");
  HTMLDoc document("", "page.htm");
  document.add(HTMLString("V", "v"));
  config.genTestFile(request, document, "html", "dirweb");
  ::unsetenv("QUERY_STRING");
  ::unsetenv("HTTP_COOKIE");

  EXPECT_EQ(readFile("testfiles/g/htst07.step"), "5\n");
  EXPECT_EQ(readFile("testfiles/g/htst07.04out"), "value v\n");
  EXPECT_EQ(readFile("testfiles/g/htst07.04in"), "") << "only a read request has a raw body";
  const std::string env = readFile("testfiles/g/htst07.04env");
  EXPECT_EQ(env.rfind("<docType> html\n<progName> dirweb\n\nSERVER_NAME=\"", 0), 0u);
  EXPECT_NE(env.find("QUERY_STRING=\"Action=Login&Rep_Password=\"\n"), std::string::npos);
  EXPECT_NE(env.find("HTTP_COOKIE=\"\"\n"), std::string::npos);
  for (const char* name : {"htst07.04env", "htst07.04in", "htst07.04out", "htst07.step"}) {
    // The step file already existed with the default permissions from writeFile, so recording must
    // also tighten a file it did not create. The mask removes the file type bits before the
    // comparison.
    struct stat status {};
    ASSERT_EQ(::stat((std::string("testfiles/g/") + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(readFile("tcfg.log").find("\nExecuting writeStdout"), std::string::npos);
}

// The missing directory is not created; the failure goes to the log and genTestFile returns
// without throwing.
TEST_F(HTMLTestConfigTest, AMissingGroupDirectoryRecordsNothing) {
  writeFile("htmltest.cfg", "Test true TestGroup missing");
  std::filesystem::create_directory("testfiles");
  HTMLTestConfig config;
  CGIEnvironment request("", "");
  HTMLDoc document("", "NUL");
  config.genTestFile(request, document, "html", "dirweb");
  EXPECT_TRUE(std::filesystem::is_empty("testfiles"));
  EXPECT_NE(readFile("tcfg.log").find("\nError in cmdLine = testfiles/missing"), std::string::npos);
}

// Names are matched without regard to case and after decoding, so Pass%77ord counts, yet they are
// recorded as they were spelled. Searching for "pw" anywhere would be too broad: StepWipeout and
// pwencryption both contain it and keep their values. In the two-level case, decoding once gives
// Action=X&CancelURL=Password%3Ds+User%3Du, and decoding that value gives Password=s and User=u;
// only the s is removed.
TEST(HTMLTestConfigPasswords, BlanksPasswordLikeFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"Password=a&user=b", "Password=&user=b"},
      {"adminPW=a&ConfirmPW=b&peerPw=c", "adminPW=&ConfirmPW=&peerPw="},
      {"DbAdminPassword=a&LDA_CGIENV_PASSWD=b&dbuserpwd=c",
       "DbAdminPassword=&LDA_CGIENV_PASSWD=&dbuserpwd="},
      {"StepWipeout=yes&pwencryption=crypt", "StepWipeout=yes&pwencryption=crypt"},
      {"Pass%77ord=x&&", "Pass%77ord=&&"},
      {"", ""},
      // A request nested in a value (a cancel URL) loses its passwords at every level and
      // keeps the rest; a value without one is recorded exactly as it came.
      {"Action=Login&Cancel=1&CancelURL=Submit%3D1+Username%3Dcn%253Droot+Password%3Dsecret",
       "Action=Login&Cancel=1&CancelURL=Submit%3D1+Username%3Dcn%253Droot+Password%3D"},
      {"CancelURL=Action%3DX%26CancelURL%3DPassword%253Ds%2BUser%253Du",
       "CancelURL=Action%3DX%26CancelURL%3DPassword%253D%2BUser%253Du"},
      {"CancelURL=Action%3DStart+Task%3DX&Name=a%3D%3D", "CancelURL=Action%3DStart+Task%3DX&Name=a%3D%3D"},
  };
  for (auto [input, expected] : cases) EXPECT_EQ(HTMLTestConfig::blankPasswords(input), expected);

  // Nested deeper than any page nests: the innermost value that still holds a pair is
  // recorded empty rather than with what it may hide.
  std::string deep = "Password=secret";
  // Each round encodes the percent signs of the round before, so the password ends up twelve
  // levels deep.
  for (int level = 0; level < 12; ++level) deep = "CancelURL=" + CGIEnvironment::encode(deep);
  const std::string recorded = HTMLTestConfig::blankPasswords(deep);
  std::string plain = recorded;
  // Fourteen rounds are more than the twelve that were applied, so anything still hidden would be
  // in plain text by now.
  for (int level = 0; level < 14; ++level) CGIEnvironment::decode(plain);
  EXPECT_EQ(plain.find("secret"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.rfind("CancelURL=", 0), 0u);
}

}  // namespace
