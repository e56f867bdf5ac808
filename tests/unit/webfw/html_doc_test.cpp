// The merge language, global tokens, template files and the administration document's
// choice between a template file and the catalogue.
#include <gtest/gtest.h>

#include <sstream>

#include "cgi_environment.h"
#include "lda_doc.h"
#include "test_support.h"
#include "webfw_exceptions.h"

namespace {

// Writes small template files to a scratch directory, merges them through HTMLDoc and compares the
// whole output. A marker's value can come from the document's own children, from a global token or
// from request text, and the tests fix which of these comes first and how each is escaped. The
// HTML path and the tokens are process-wide: SetUp points the path at the scratch directory, and
// TearDown resets it and removes token X, so a test that sets another token has to remove it
// itself. The last test covers LDADoc, which chooses between a file and the catalogue.
class HTMLDocTest : public ::testing::Test {
 protected:
  // The path and the template name are joined as they stand, so the path needs its closing slash.
  void SetUp() override { HTMLDoc::setHTMLPath(dir_.path() + "/"); }
  void TearDown() override {
    HTMLDoc::setHTMLPath("");
    HTMLDoc::removeGlobalToken("X");
  }

  // Merges the template text with the values (name -> text; absent names are not added).
  std::string merge(const std::string& templateText,
                    const std::vector<std::pair<std::string, std::string>>& values) {
    // The same file is rewritten for each merge, so a template has to be read afresh for every
    // document.
    writeFile(dir_.file("t.htm"), templateText);
    HTMLDoc document("", "t.htm");
    // Values go in as HTMLString, which counts as the program's own text: a plain marker writes it
    // without escaping.
    for (const auto& [name, text] : values) document.add(HTMLString(name, text));
    std::ostringstream out;
    out << document;
    return out.str();
  }

  TempDir dir_;
};

TEST_F(HTMLDocTest, MarkersFollowTheMergeLanguage) {
  struct Case {
    const char* intent;
    const char* templateText;
    std::vector<std::pair<std::string, std::string>> values;
    const char* expected;
  };
  // A marker is a name followed by options. EQ and NE test a value that is present, while DEF
  // serves only an absent one. "NE" is recognised even inside an operand, so EQ(NONE)=a also acts
  // as an NE: the value NONE gives "aa", b gives "a" and an empty value nothing. Each template
  // line is written with a newline, and the piece after a last line end counts as a line, so "a\n"
  // gives "a\n\n".
  const Case cases[] = {
      {"text around and between two markers stays",
       "a<!--%%A%%-->b<!--%%B%%-->c",
       {{"A", "1"}, {"B", "2"}},
       "a1b2c\n"},
      {"EQ result", "<!--%%A|EQ(x)=one|NE(x)=two%%-->", {{"A", "x"}}, "one\n"},
      {"NE result", "<!--%%A|EQ(x)=one|NE(x)=two%%-->", {{"A", "y"}}, "two\n"},
      {"EQ and NE play no part when absent", "<!--%%A|EQ(x)=one|NE(x)=two%%-->", {}, "\n"},
      {"DEF when absent", "<!--%%A|DEF=none%%-->", {}, "none\n"},
      {"DEF plays no part when present but empty", "<!--%%A|DEF=none%%-->", {{"A", ""}}, "\n"},
      {"*/ closes a comment", "<!--%%A|EQ(1)=*/%%-->", {{"A", "1"}}, "-->\n"},
      {"/* opens a comment", "<!--%%A|EQ()=/*%%-->", {{"A", ""}}, "<!--\n"},
      {"URL encoding", "<!--%%A|ENCODE%%-->", {{"A", "a b&c"}}, "a+b%26c\n"},
      {"HTML encoding", "<!--%%A|DQ_ENCODE%%-->", {{"A", "a b&c"}}, "a b&amp;c\n"},
      {"script encoding wins over the others",
       "<!--%%A|ESC_ENCODE DQ_ENCODE%%-->",
       {{"A", "'<"}},
       "\\'<\n"},
      {"a result is encoded too", "<!--%%A|EQ(1)=a&b|DQ_ENCODE%%-->", {{"A", "1"}}, "a&amp;b\n"},
      {"NONE holds an NE: equal value", "<!--%%A|EQ(NONE)=a%%-->", {{"A", "NONE"}}, "aa\n"},
      {"NONE holds an NE: other value", "<!--%%A|EQ(NONE)=a%%-->", {{"A", "b"}}, "a\n"},
      {"NONE holds an NE: empty value", "<!--%%A|EQ(NONE)=a%%-->", {{"A", ""}}, "\n"},
      {"an unclosed marker takes the rest of the line", "x<!--%%A\ny", {{"A", "1"}}, "x1\ny\n"},
      {"an empty marker writes nothing", "[<!--%%%%-->]", {}, "[]\n"},
      {"an empty name writes nothing", "[<!--%%|DEF=d%%-->]", {}, "[]\n"},
      {"no blanks are removed", "<!--%% A%%-->", {{"A", "1"}}, "\n"},
      {"names compare exactly", "<!--%%a%%-->", {{"A", "1"}}, "\n"},
      {"a last line end gives two newlines", "a\n", {}, "a\n\n"},
      {"no last line end gives one", "a", {}, "a\n"},
      {"an empty template gives one newline", "", {}, "\n"},
      {"empty lines stay", "a\n\nb", {}, "a\n\nb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(merge(c.templateText, c.values), c.expected) << c.intent;
}

TEST_F(HTMLDocTest, GlobalTokensReplaceDocumentValues) {
  HTMLDoc::setGlobalToken("X", "global");
  // The global token wins over a value the document itself holds under the same name.
  EXPECT_EQ(merge("<!--%%X%%-->", {{"X", "document"}}), "global\n");
  HTMLDoc::setGlobalToken("X", "changed");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("X"), "changed");
  HTMLDoc::removeGlobalToken("X");
  // A removed token reads as an empty string, so this call cannot tell an absent token from an
  // empty one.
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("X"), "");
  // HTMHTMLPATH has a value without being set by the test: it follows the path given to
  // setHTMLPath.
  EXPECT_EQ(merge("<!--%%HTMHTMLPATH%%-->", {}), dir_.path() + "/\n");
}

// A value that came from the request is text wherever it lands: every marker escapes
// it once, and it never takes the place of a value the program set.
TEST_F(HTMLDocTest, RequestTextIsEscapedOnceByEveryMarker) {
  // The ready-made "&amp;" at the end shows how often the text was escaped: once gives
  // "&amp;amp;", twice would give "&amp;amp;amp;".
  const std::string attack = "<script>alert('x\")</script>&amp;";
  struct Case {
    const char* intent;
    const char* templateText;
    std::string expected;
  } cases[] = {
      {"a plain marker escapes", "<!--%%X%%-->",
       "&lt;script&gt;alert('x&quot;)&lt;/script&gt;&amp;amp;\n"},
      {"DQ_ENCODE escapes once, not twice", "<!--%%X|DQ_ENCODE%%-->",
       "&lt;script&gt;alert('x&quot;)&lt;/script&gt;&amp;amp;\n"},
      {"ENCODE URL-encodes the plain text", "<!--%%X|ENCODE%%-->",
       "%3Cscript%3Ealert%28%27x%22%29%3C%2Fscript%3E%26amp%3B\n"},
      {"ESC_ENCODE leaves nothing that ends a script or an attribute",
       "<!--%%X|ESC_ENCODE%%-->",
       "\\x3Cscript\\x3Ealert(\\x27x\\x22)\\x3C/script\\x3E\\x26amp;\n"},
      {"EQ compares the plain text", "<!--%%X|EQ(<b>)=bold|NE(<b>)=other%%-->", "other\n"},
  };
  for (const Case& c : cases) {
    writeFile(dir_.file("t.htm"), c.templateText);
    HTMLDoc document("", "t.htm");
    // HTMLRequestText in place of HTMLString marks the value as coming from the request. That
    // changes the script encoding too: the same ESC_ENCODE leaves '<' alone in an HTMLString but
    // writes it as \x3C here.
    document.add(HTMLRequestText("X", attack));
    std::ostringstream out;
    out << document;
    EXPECT_EQ(out.str(), c.expected) << c.intent;
  }
}

// Request text is judged where it lands, as a browser reads that place, whatever its
// name: at the start of a URL attribute or of a refresh's URL only a relative path of
// this console is written; in a refresh's delay only digits (else the marker's default).
TEST_F(HTMLDocTest, RequestTextInAUrlPlaceStaysWithinTheConsole) {
  // The places vary the quoting (double, single, none), the letter case and the blank before the
  // refresh's URL, since a browser accepts all of these. In the last one the template has already
  // written a "/", so what follows is no longer the start of the URL.
  const char* const places[] = {
      "<a href=\"<!--%%X|DQ_ENCODE%%-->\">",
      "<A HREF='<!--%%X|DQ_ENCODE%%-->'>",
      "<frame name=\"main\" src=<!--%%X%%-->>",
      "<iframe title=\"a\" src=\"<!--%%X|DQ_ENCODE%%-->\"></iframe>",
      "<form action=\"<!--%%X|DQ_ENCODE%%-->\">",
      "<meta http-equiv=\"refresh\" content=\"0; url=<!--%%X|DQ_ENCODE%%-->\">",
      "<meta http-equiv=\"Refresh\" content=\"0;URL=<!--%%X|DQ_ENCODE%%-->\">",
      "<a href=\"/<!--%%X|DQ_ENCODE%%-->\">",
  };
  // Browsers skip leading blanks and control characters, ignore tabs inside a scheme and read a
  // backslash as a slash, so those spellings are refused along with the plain ones. "%2e%2e"
  // counts as "..". Kept are "%2F%2F...", because an escaped slash does not separate path parts,
  // and the "a:b" in a query, because a colon there does not end a scheme.
  const struct {
    const char* value;
    bool kept;
  } spellings[] = {
      {"'//127.0.0.1:9/x'", false},      {"\"//127.0.0.1:9/x\"", false},
      {" //evil.example/", false},       {"\t//evil.example/", false},
      {"/\\evil.example/", false},       {"\\\\evil.example/", false},
      {"//evil.example/", false},        {"https://evil.example/", false},
      {"HtTpS://evil.example/", false},  {"JaVaScRiPt:alert(1)", false},
      {"java\tscript:alert(1)", false},  {"data:text/html,x", false},
      {"/ldap/%2e%2e/other/", false},    {"../../other/", false},
      {"/other/page.htm", false},        {"\x01//evil.example/", false},
      {"dirweb.exe?Action=Intro", true}, {"../readme/buildno.txt", true},
      {"%2F%2Fevil.example/", true},     {"/ldap/cgi-bin/dirweb.exe?Action=Login&x=a:b", true},
  };
  for (const std::string place : places) {
    const std::size_t marker = place.find("<!--%%");
    // Adds the five characters of "%%-->", so that the range to replace covers the whole marker.
    const std::size_t markerEnd = place.find("%%-->") + 5;
    // "/" and then anything is not a relative path of the console.
    const bool afterSlash = place[marker - 1] == '/';
    for (const auto& c : spellings) {
      writeFile(dir_.file("t.htm"), place);
      HTMLDoc document("", "t.htm");
      document.add(HTMLRequestText("X", c.value));
      std::ostringstream out;
      out << document;
      // A refused value is written as nothing; the rest of the template line stays as it was.
      std::string shown = c.kept && !afterSlash ? c.value : "";
      std::string expected = place;
      // Kept values are still escaped, also by the plain marker in the unquoted place: "&x=a:b" is
      // expected as "&amp;x=a:b".
      expected.replace(marker, markerEnd - marker, CGIEnvironment::dq_encode(shown));
      EXPECT_EQ(out.str(), expected + "\n") << place << " " << c.value;
    }
  }
  writeFile(dir_.file("t.htm"),
            "<meta http-equiv=\"refresh\" content=\"<!--%%D|DEF=2|DQ_ENCODE%%-->; url=x\">");
  // "0;url=..." starts with a digit but is not digits throughout, so the marker's default 2 takes
  // its place. An empty delay stays empty, because it is present and has nothing to refuse.
  for (const auto& [delay, shown] : std::vector<std::pair<std::string, std::string>>{
           {"5", "5"}, {"0;url=https://evil.example/", "2"}, {"1, url=//evil", "2"}, {"", ""}}) {
    HTMLDoc document("", "t.htm");
    document.add(HTMLRequestText("D", delay));
    std::ostringstream out;
    out << document;
    EXPECT_EQ(out.str(), "<meta http-equiv=\"refresh\" content=\"" + shown + "; url=x\">\n")
        << delay;
  }
}

TEST_F(HTMLDocTest, RequestTokensNeverReplaceWhatTheProgramSet) {
  writeFile(dir_.file("outer.htm"), "<!--%%X%%-->|<!--%%Y%%-->|<!--%%Body%%-->");
  writeFile(dir_.file("inner.htm"), "[<!--%%X%%-->]");
  // Request tokens are global like the others but rank lowest: they fill a marker only where the
  // program has given no value.
  HTMLDoc::setRequestToken("X", "<i>");
  HTMLDoc::setRequestToken("Y", "<u>");
  HTMLDoc outer("", "outer.htm");
  HTMLDoc inner("Body", "inner.htm");
  // The inner document has its own X, so its marker shows the program's bold text unescaped, while
  // the outer marker X falls back to the escaped request token.
  inner.add(HTMLString("X", "<b>program</b>"));
  outer.add(inner);
  std::ostringstream out;
  out << outer;
  // The first newline ends the inner template's line and the second the outer's.
  EXPECT_EQ(out.str(), "&lt;i&gt;|&lt;u&gt;|[<b>program</b>]\n\n");

  // A token the program sets takes the request's place; a request never takes its.
  HTMLDoc::setGlobalToken("X", "<b>set</b>");
  HTMLDoc::setRequestToken("X", "<i>");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("X"), "<b>set</b>");
  EXPECT_EQ(merge("<!--%%X%%-->", {{"X", "document"}}), "<b>set</b>\n");
  // TearDown removes only X, so Y would stay visible to later tests.
  HTMLDoc::removeGlobalToken("Y");
}

TEST_F(HTMLDocTest, NestedDocumentsMergeTheirOwnTemplates) {
  writeFile(dir_.file("outer.htm"), "<<!--%%Body%%-->>");
  writeFile(dir_.file("inner.htm"), "[<!--%%V%%-->]");
  HTMLDoc outer("", "outer.htm");
  HTMLDoc inner("Body", "inner.htm");
  inner.add(HTMLString("V", "v"));
  outer.add(inner);
  // Each document looks up markers among its own children. This V belongs to the outer document,
  // whose template has no marker for it, so it is written nowhere.
  outer.add(HTMLString("V", "not seen"));
  std::ostringstream out;
  out << outer;
  // The inner document ends with its own newline, which is why the closing ">" starts a new line.
  EXPECT_EQ(out.str(), "<[v]\n>\n");
}

TEST_F(HTMLDocTest, FailuresWriteNothing) {
  // "before" stands ahead of the marker that fails. That it never reaches the stream shows that
  // the merge is completed before anything is written.
  writeFile(dir_.file("form.htm"), "before\n<!--%%Input%%-->\nafter");
  std::filesystem::create_directory(dir_.file("dir"));
  TempDir outside;
  writeFile(outside.file("secret.htm"), "outside");
  // The link lies in the HTML directory but leads to a file outside it, so its name has to be
  // refused although the file can be opened.
  std::filesystem::create_symlink(outside.file("secret.htm"), dir_.file("link.htm"));
  std::ostringstream out;
  HTMLDoc form("", "form.htm");
  form.add(HTMLInput("Input", HTMLInput::text));
  EXPECT_THROW(out << form, HTMLMandatoryFieldNotSet);
  // "a/../form.htm" is refused although it would lead to an existing template: a name with ".." is
  // not resolved first. A directory, an absolute path and a link out of the directory all give the
  // same error as a missing file.
  for (const char* name :
       {"missing.htm", "dir", "../x.htm", "/etc/passwd", "a/../form.htm", "link.htm"}) {
    HTMLDoc document("", name);
    try {
      // HTMLDoc takes any name when constructed and looks for the file only when written.
      out << document;
      ADD_FAILURE() << name;
    } catch (const HTMLFileNotFound& e) {
      EXPECT_EQ(e.text(), "The file, " + dir_.path() + "/" + name + ", could not be found.");
    }
  }
  // One stream served all the failures above, so this single check covers each of them.
  EXPECT_EQ(out.str(), "");
  // The null device reads as an empty template, which gives the usual single newline.
  HTMLDoc nul("", "NUL");
  out << nul;
  EXPECT_EQ(out.str(), "\n") << "NUL is the null device";
}

TEST_F(HTMLDocTest, FormStyleAddsOneHiddenInputPerValue) {
  writeFile(dir_.file("t.htm"), "<!--%%Keep%%-->");
  HTMLDoc document("", "t.htm");
  // The first argument is the marker that receives the inputs, the second the field name they
  // share. Several values under one name come back from the form as repeated fields.
  document.addFormStyle("Keep", "dn", {"a", "b"});
  std::ostringstream out;
  out << document;
  EXPECT_EQ(out.str(),
            "<INPUT TYPE=\"HIDDEN\" NAME=\"dn\" VALUE=\"a\">\n"
            "<INPUT TYPE=\"HIDDEN\" NAME=\"dn\" VALUE=\"b\">\n");
}

TEST_F(HTMLDocTest, LDADocChoosesFileOrCatalogue) {
  writeFile(dir_.file("ldamain.htm"), "<!--%%HTMLURL%%-->");
  struct Case {
    const char* file;
    bool catalogue;
    unsigned set;
  };
  // For the catalogue the name is reduced to its base, without directory and extension, and that
  // selects the set: "sub/lda_err.htm" becomes "lda_err" and set 16. A file that exists is used
  // directly and has set number 0.
  const Case cases[] = {
      {"ldamain.htm", false, 0},      // the file takes precedence
      {"ldamain.html", true, 44},     // no such file: base name "ldamain"
      {"sub/lda_err.htm", true, 16},  // the base name is after the last "/"
      {"LDAPServer_props.htm", true, 3}, {"tasqua_hidden", true, 103},  // no extension at all
  };
  for (const Case& c : cases) {
    LDADoc document("", c.file);
    EXPECT_EQ(document.isCatalogue(), c.catalogue) << c.file;
    EXPECT_EQ(document.setNumber(), c.set) << c.file;
    EXPECT_EQ(document.templateName(), c.catalogue ? "ldahtml.cat" : c.file) << c.file;
  }
  // Names compare exactly, so "LDAMAIN" matches nothing, and "notes.old.htm" and ".htm" yield no
  // known base name. "../ldamain.htm" fails although its base name has a set, because the ".."
  // rules it out first.
  for (const char* file : {"LDAMAIN.htm", "notes.old.htm", ".htm", "../ldamain.htm"}) {
    try {
      // Unlike HTMLDoc, LDADoc makes its choice in the constructor, so an unknown name raises here
      // and not when the page is written.
      LDADoc document("", file);
      ADD_FAILURE() << file;
    } catch (const LDADocNotFound& e) {
      EXPECT_EQ(e.text(), "\"" + dir_.path() + "/" + file + "\" not found in \"ldahtml.cat\".");
    }
  }
  LDADoc unchanged("", "");
  EXPECT_EQ(unchanged.templateName(), "");

  LDADoc page("", "ldamain.htm");
  std::ostringstream out;
  out << page;
  // HTMLURL has a value although the test adds none, and its '&' is written unescaped because it
  // is the program's text, not the request's.
  EXPECT_EQ(out.str(), "dirweb.exe?Action=File&File=\n");
}

}  // namespace
