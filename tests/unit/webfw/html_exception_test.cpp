// The exception page: its header lines, texts and the indented location table.
#include "html_exception.h"

#include <gtest/gtest.h>

#include <sstream>

#include "webfw_exceptions.h"

namespace {

// The one-argument constructor puts the technical details on the page; the test of the page
// without them streams its own HTMLException with false.
std::string page(const IException& e) {
  std::ostringstream out;
  out << HTMLException(e);
  return out.str();
}

// Shortening empties the parameter list but keeps the parentheses, and a name that has none passes
// unchanged. For files, leading "..\" steps go and backslashes become slashes, while a path
// already in that form is kept.
TEST(HTMLExceptionTest, ShortensFunctionAndFileNames) {
  EXPECT_EQ(HTMLException::shortFunctionName("HTMLDoc::out(ostream&)"), "HTMLDoc::out()");
  EXPECT_EQ(HTMLException::shortFunctionName("main"), "main");
  EXPECT_EQ(HTMLException::shownFileName("..\\..\\src\\webadmin\\libhtml\\htmldoc"),
            "src/webadmin/libhtml/htmldoc");
  EXPECT_EQ(HTMLException::shownFileName("src/webfw/html_doc.cpp"), "src/webfw/html_doc.cpp");
}

TEST(HTMLExceptionTest, WritesHeaderLinesEscapedTextsAndNoLocationRows) {
  IException e("c");
  e.addText("a<b");
  const std::string text = page(e);
  // rfind with position 0 can match only at the very start, so a result of 0 means the page begins
  // with this text. The blank line after the security header is what ends the CGI headers.
  EXPECT_EQ(text.rfind(std::string("Content-type:text/html\nPragma: no-cache\nExpires: 0\n") +
                           kPageSecurityHeader + "\n<HTML>\n\n<BODY>\n<TABLE CELLSPACING=\"16\">\n",
                       0),
            0u);
  EXPECT_NE(text.find("<H3>\nIException exception thrown on thread 1</H3>"), std::string::npos);
  EXPECT_NE(text.find("<TD NOWRAP>\nError ID is 0</TD>"), std::string::npos);
  // Texts appear with the latest first: "a<b" was added after the constructor's "c" and still
  // stands above it, escaped.
  EXPECT_NE(text.find("<TD>\na&lt;b\n<p>\nc</TD>"), std::string::npos);
  // Even without a location the heading row is written. Its span follows the number of locations,
  // hence COLSPAN 0 here.
  EXPECT_NE(text.find("<TR>\n<TD COLSPAN=\"0\">\n<B>\nFunction</B></TD>\n<TD WIDTH=100%>\n&nbsp;"
                      "</TD>\n<TD>\n<B>\nFile</B></TD>\n<TD>\n&nbsp;</TD>\n<TD ALIGN=\"RIGHT\">\n"
                      "<B>\nLine</B></TD></TR>\n</TABLE>"),
            std::string::npos);
  // The closing text is 23 characters long, so this also proves that nothing follows </HTML>, not
  // even a newline.
  EXPECT_EQ(text.substr(text.size() - 23), "</TABLE></BODY>\n</HTML>");
}

TEST(HTMLExceptionTest, MessageComesFirstAndTheTechnicalRowsAreFoldedAway) {
  HTMLFileNotFound e("x.htm");
  e.addLocation({"main(int,char**)", "c.cpp", 30});
  const std::string text = page(e);
  const size_t message = text.find("The file, x.htm, could not be found.");
  const size_t details = text.find("<DETAILS>\n<SUMMARY>Technical details</SUMMARY>");
  const size_t end = text.find("</DETAILS>");
  ASSERT_NE(message, std::string::npos) << text;
  ASSERT_NE(details, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  EXPECT_LT(message, details) << "the message is the first thing the user reads";
  EXPECT_EQ(text.find(" OPEN", details), std::string::npos) << "collapsed until asked for";
  for (const char* technical : {"HTMLFileNotFound exception thrown", "Error ID is 0", "Function",
                                "main()", "c.cpp", ">\n30<"}) {
    // find gives the first occurrence, so a technical text that also appeared above the details
    // would fail here. A text that is absent gives npos, the largest size_t, and fails the upper
    // bound.
    const size_t at = text.find(technical);
    EXPECT_TRUE(at > details && at < end) << technical << " belongs in the details";
  }
}

TEST(HTMLExceptionTest, WithoutDetailsThePageHoldsTheTextsAlone) {
  HTMLFileNotFound e("x.htm");
  // A location is added on purpose: without one, the missing function and file names below would
  // prove nothing about the flag.
  e.addLocation({"LDALogin::submit(LDADoc&)", "src/webadmin/core/login_pages.cpp", 30});
  std::ostringstream out;
  out << HTMLException(e, false);
  const std::string text = out.str();
  EXPECT_NE(text.find("The file, x.htm, could not be found."), std::string::npos) << text;
  EXPECT_EQ(text.rfind(std::string("Content-type:text/html\nPragma: no-cache\nExpires: 0\n") +
                           kPageSecurityHeader + "\n<HTML>",
                       0),
            0u);
  for (const char* technical : {"DETAILS", "HTMLFileNotFound", "Error ID", "LDALogin", ".cpp"})
    EXPECT_EQ(text.find(technical), std::string::npos) << technical;
}

// With three locations each row fills three function columns. The last one added, main, starts at
// the left and spans 3; Middle has one spacer and spans 2; Inner has two spacers and needs no
// span. The searches check each row by itself, not the order of the rows.
TEST(HTMLExceptionTest, IndentsEachLaterLocationOneColumnFurther) {
  HTMLFileNotFound e("x.htm");
  e.addLocation({"Inner::f(int)", "src/a.cpp", 10});
  e.addLocation({"Middle::g()", "..\\lib\\b.cpp", 20});
  e.addLocation({"main(int,char**)", "c.cpp", 30});
  const std::string text = page(e);
  const std::string spacer = "<TD>\n&nbsp;</TD>\n";
  EXPECT_NE(text.find("<TR>\n<TD COLSPAN=\"3\" ALIGN=\"LEFT\" NOWRAP>\nmain()</TD>\n" + spacer +
                      "<TD ALIGN=\"LEFT\">\nc.cpp</TD>\n" + spacer +
                      "<TD ALIGN=\"RIGHT\">\n30</TD></TR>"),
            std::string::npos);
  EXPECT_NE(text.find("<TR>\n" + spacer +
                      "<TD COLSPAN=\"2\" ALIGN=\"LEFT\" NOWRAP>\nMiddle::g()"
                      "</TD>\n" +
                      spacer + "<TD ALIGN=\"LEFT\">\nlib/b.cpp</TD>"),
            std::string::npos);
  EXPECT_NE(text.find("<TR>\n" + spacer + spacer + "<TD ALIGN=\"LEFT\" NOWRAP>\nInner::f()</TD>"),
            std::string::npos);
  EXPECT_NE(text.find("HTMLFileNotFound exception thrown on thread 1"), std::string::npos);
}

TEST(HTMLExceptionTest, FrameworkExceptionsCarryTheirTexts) {
  const LDACmdMissingParam missing("File", "File");
  EXPECT_EQ(missing.text(), "The \"File\" parameter is required for action \"File\".");
  EXPECT_EQ(missing.errorId(), 0u);
  EXPECT_EQ(missing.severity(), IException::unrecoverable);
  EXPECT_STREQ(missing.name(), "LDACmdMissingParam");
  // The empty second argument leaves no trace in the text.
  EXPECT_EQ(HTMLMandatoryFieldNotSet("rows", "").text(), "The mandatory field rows is not set.");
  EXPECT_EQ(HTMLRequestTooLarge("2000000", 1048576).text(),
            "The request body of 2000000 bytes is larger than the limit of 1048576 bytes.");
}

// The blank line after the two headers starts the body. With nosniff a browser keeps to text/plain
// instead of guessing a type from the message.
TEST(HTMLExceptionTest, LastResortAnswerIsPlainText) {
  std::ostringstream out;
  writeLastResortAnswer(out, "bad_alloc");
  EXPECT_EQ(out.str(),
            "Content-type:text/plain\nX-Content-Type-Options: nosniff\n\ninternal error: bad_alloc\n");
}

}  // namespace
