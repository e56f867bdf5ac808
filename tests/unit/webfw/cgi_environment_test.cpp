// The request environment: splitting, decoding, lookups, the encoders, "Forward" and the
// redirection of standard output.
#include "cgi_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "html_doc.h"
#include "test_support.h"
#include "webfw_exceptions.h"

namespace {

// Builds CGIEnvironment objects from a post text and a query text, in that order, and checks what
// the lookups, the removals and the encoders give back. Both texts are split and decoded while the
// object is constructed, so the expected strings hold plain characters, not escapes. The
// forwarding test works on HTMLDoc's process-wide tokens and the redirection test on the process's
// own standard output; what they change outlives the request object unless it is put back. The
// other tests keep their state in local objects and can run in any order.
struct SplitCase {
  const char* intent;
  const char* query;
  const char* fields;  // query() afterwards
};

TEST(CGIEnvironmentTest, SplitsAndDecodesTheRequest) {
  // Splitting comes before decoding: "a=x%3Dy=z" is cut at its first plain '=', and only then does
  // %3D become '=', giving the value "x=y=z". In "a+b%2Bc" the plus turns into a blank first; the
  // other order would also turn the decoded plus into a blank. In "%zz1" the two characters after
  // the percent sign go with it, so "1" is left.
  const SplitCase cases[] = {
      {"empty tokens are skipped", "a=1&&b=2&", "a=1&b=2"},
      {"a lone ampersand gives no field", "&", ""},
      {"a second '=' belongs to the value", "a=x%3Dy=z", "a=x=y=z"},
      {"'+' is a blank before %2B becomes '+'", "q=a+b%2Bc", "q=a b+c"},
      {"a short escape is dropped", "v=%4", "v="},
      {"a bad escape drops two characters", "v=%zz1", "v=1"},
      {"a token without '=' has an empty value", "flag", "flag="},
      {"names are decoded too", "a%20b=c", "a b=c"},
      {"either case of hexadecimal digits", "x=%c3%A9", "x=\xc3\xa9"},
  };
  for (const SplitCase& c : cases) {
    CGIEnvironment request("", c.query);
    EXPECT_EQ(request.query(), c.fields) << c.intent;
    // Fields remember their source, so a request built from query text alone has nothing to show
    // as post text.
    EXPECT_EQ(request.post(), "") << c.intent;
  }
}

TEST(CGIEnvironmentTest, AFieldWithAnEmptyNameIsLeftOut) {
  // The name is judged after decoding: "%zz" looks filled but decodes to nothing, so "%zz=1" has
  // to be left out just like "=x".
  for (auto [post, query] :
       {std::pair{"=x", ""}, {"", "a=1&=x"}, {"%zz=1", ""}, {"&=x&b=2", "="}}) {
    CGIEnvironment request(post, query);
    EXPECT_EQ(request.value(""), "") << post << query;
    for (const auto& field : request.queryFields()) EXPECT_FALSE(field.name.empty()) << query;
  }
  // Leaving out a nameless field must not end the splitting; the "b=2" behind it is still found.
  EXPECT_EQ(CGIEnvironment("&=x&b=2", "").value("b"), "2");
  CGIEnvironment request("", "");
  // Parsed text drops a nameless field silently, but a caller that adds one by hand gets
  // invalid_argument, whose text is the name of the bad parameter.
  try {
    request.addPost("", "x");
    ADD_FAILURE() << "addPost accepted an empty name";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "name");
  }
}

TEST(CGIEnvironmentTest, PostFieldsComeBeforeQueryFields) {
  CGIEnvironment request("Action=Login", "Action=Start&Other=1");
  // The single lookup returns the first match, so a posted Action decides over one in the URL.
  EXPECT_EQ(request.value("Action"), "Login");
  std::vector<std::string> values;
  // The vector form collects the matches of both sources in that same order, post before query;
  // the multiset form gives them sorted instead.
  request.value("Action", values);
  EXPECT_EQ(values, (std::vector<std::string>{"Login", "Start"}));
  std::multiset<std::string> sorted;
  request.value("Action", sorted);
  EXPECT_EQ(sorted, (std::multiset<std::string>{"Login", "Start"}));
  EXPECT_EQ(request.value("action"), "") << "names compare exactly";
  EXPECT_EQ(request.value("Other"), "1");
}

TEST(CGIEnvironmentTest, FilledValueRaisesForEmptyAndAbsentFields) {
  CGIEnvironment request("Empty=", "Full=1");
  EXPECT_EQ(request.filledValue("Full"), "1");
  // The single form treats a present but empty field like an absent one: both raise, with the same
  // text.
  for (const char* name : {"Empty", "Absent"}) {
    try {
      request.filledValue(name);
      ADD_FAILURE() << name;
    } catch (const HTMLValueNotFoundX& e) {
      EXPECT_EQ(e.text(), std::string("The value for the name, ") + name + ", could not be found.");
      EXPECT_EQ(e.errorId(), 0u);
      ASSERT_EQ(e.locationCount(), 1u);
    }
  }
  std::vector<std::string> values;
  request.filledValue("Empty", values);  // present, though empty: found
  EXPECT_EQ(values.size(), 1u);
  // The vector form asks only whether the name occurs, so here absence is the one case that
  // raises.
  EXPECT_THROW(request.filledValue("Absent", values), HTMLValueNotFoundX);
}

TEST(CGIEnvironmentTest, AddedFieldsAreDecodedAndRemovedBySource) {
  CGIEnvironment request("m=1", "m=2");
  // Only the posted copy goes, which uncovers the query's m=2 for the next lookup.
  request.removePost("m");
  EXPECT_EQ(request.value("m"), "2");
  // Added values pass through the same decoding as parsed ones: the percent sign in "50%" has no
  // digits after it and is dropped, leaving "50".
  request.addPost("m", "50%");
  EXPECT_EQ(request.value("m"), "50");
  request.addQuery("n", "a+b");
  EXPECT_EQ(request.value("n"), "a b");
  // Unlike removePost, this clears both sources, here the added m=50 and the query's m=2. The
  // checks below show that only n is left.
  request.remove("m");
  EXPECT_EQ(request.value("m"), "");
  EXPECT_EQ(request.post(), "");
  EXPECT_EQ(request.query(), "n=a b");
  EXPECT_EQ(request.getParameters(), "") << "only a read request has a raw body";
  EXPECT_EQ(request.program(), "");
}

TEST(CGIEnvironmentTest, EncodersFollowTheirTables) {
  struct Case {
    // One pointer type fits all the encoders, and decode as well, because each changes its
    // argument in place and returns a reference to it.
    std::string& (*encoder)(std::string&);
    std::string input;
    std::string expected;
  };
  // encode leaves letters and digits alone, turns a blank into '+' and writes the rest as
  // upper-case %XX, even "-_.*~". dq_encode does not recognise existing entities: "&amp;" becomes
  // "&amp;amp;", so calling it twice on a text changes the text twice.
  const Case cases[] = {
      {CGIEnvironment::encode, "a b/\xfc", "a+b%2F%FC"},
      {CGIEnvironment::encode, "-_.*~Az9", "%2D%5F%2E%2A%7EAz9"},
      {CGIEnvironment::dq_encode, "5<6&7>4", "5&lt;6&amp;7&gt;4"},
      {CGIEnvironment::dq_encode, "say \"hi\" it's", "say &quot;hi&quot; it's"},
      {CGIEnvironment::dq_encode, "&amp;", "&amp;amp;"},
      {CGIEnvironment::dq_encode, "nothing to escape", "nothing to escape"},
      {CGIEnvironment::dq_encode, "only the last>", "only the last&gt;"},
      {CGIEnvironment::dq_encode, "\"", "&quot;"},
      {CGIEnvironment::esc_encode, "it's", "it\\'s"},
      {CGIEnvironment::esc_encode, "a\"b\\c", "a\\\"b\\\\c"},
      {CGIEnvironment::esc_encode, "1\n2\t3\b4\r5\f", "1\\n2\\t3\\b4\\r5\\f"},
      {CGIEnvironment::decode, "%41%2b+%", "A+ "},
  };
  for (const Case& c : cases) {
    // The table is const and the encoders write into their argument, so each case works on a copy.
    std::string text = c.input;
    EXPECT_EQ(c.encoder(text), c.expected) << c.input;
    EXPECT_EQ(text, c.expected) << "changed in place: " << c.input;
  }
}

TEST(CGIEnvironmentTest, ForwardCopiesFieldsButNeverHeaderTokens) {
  // Tokens are static and may be left from an earlier test; clearing them makes the values read
  // below the work of this request.
  HTMLDoc::removeGlobalToken("Name");
  HTMLDoc::removeGlobalToken("Missing");
  HTMLDoc::setGlobalToken("CacheHeader", "Pragma: no-cache\n");
  // Constructing the request is enough to forward: each Forward field names another field to copy
  // into a global token. Bad decodes to a value with CR and LF and Nul to one with a zero byte;
  // neither value reaches its token.
  CGIEnvironment request("Forward=Name&Name=abc",
                         "Forward=CacheHeader&CacheHeader=Set-Cookie:+x&Forward=Missing"
                         "&Forward=Bad&Bad=a%0D%0Ab&Forward=Nul&Nul=a%00b");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("Name"), "abc");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("CacheHeader"), "Pragma: no-cache\n");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("Missing"), "") << "an absent field forwards ''";
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("Bad"), "");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("Nul"), "");
  for (const char* reserved : {"LDA_TEMPLATE_HERE", "CacheHeader", "CookieHeader", "HTMLURL",
                               "HTMHTMLPATH", "HTMGIFPATH", "LocalePath"}) {
    EXPECT_TRUE(CGIEnvironment::isReservedToken(reserved)) << reserved;
  }
  HTMLDoc::removeGlobalToken("CacheHeader");
  HTMLDoc::removeGlobalToken("Name");
}

TEST(CGIEnvironmentTest, RedirectionsNestAndFlushBeforeSwitching) {
  TempDir dir;
  // A second descriptor for the original output is kept, to compare with after the redirections.
  const int original = ::dup(STDOUT_FILENO);
  {
    CGIEnvironment request("", "");
    std::cout << "buffered before" << std::flush;  // keep gtest's own output apart
    std::printf("%s", "");
    request.redirectOut(dir.file("one"));
    std::cout << "to one ";
    // The C and C++ streams buffer separately. Both texts are still unflushed when the next
    // redirection comes, so it has to flush both before switching, or they would end up in "two".
    std::printf("C to one ");
    request.redirectOut(dir.file("two"));
    std::cout << "to two";
    // Goes back one level only, to "one", and continues after the text already there instead of
    // starting the file again.
    request.restoreOut();
    std::cout << "back in one";
    request.restoreOut();
    request.restoreOut();                            // nothing saved: only flushes
    request.redirectOut(dir.file("missing/three"));  // cannot open: stays, still balanced
    request.restoreOut();
  }
  EXPECT_EQ(readFile(dir.file("one")), "to one C to one back in one");
  EXPECT_EQ(readFile(dir.file("two")), "to two");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing/three")));
  // Standard output is the original descriptor again.
  struct stat now {
  }, before{};
  ::fstat(STDOUT_FILENO, &now);
  ::fstat(original, &before);
  // The descriptor number is the same either way, so the inode tells whether it refers to the
  // original output again.
  EXPECT_EQ(now.st_ino, before.st_ino);
  ::close(original);
}

}  // namespace
