// The layers below confkit's C interface: logical lines, the attribute type table and its
// value syntaxes, distinguished names and the entry tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldif_attrtype.h"
#include "ldif_dn.h"
#include "ldif_entry.h"
#include "ldif_exception.h"
#include "ldif_util.h"
#include "stashutil.h"

using namespace confkit;

namespace {

// One row of the table for ReadsLogicalLines. Only the first logical line read from text is
// compared with type, name and value, so a row can show how physical lines join but not what
// follows them.
struct LineCase {
  const char* intent;
  std::string text;
  LDIF_Line::Type type;
  const char* name;
  const char* value;
};

// Reads every logical line of text.
std::vector<LDIF_Line> readAll(const std::string& text) {
  std::vector<LDIF_Line> lines;
  std::size_t pos = 0;
  int counter = 0;
  for (;;) {
    LDIF_Line line;
    // The count that read returns is the starting count for the next call, which keeps line
    // numbers running across continuation lines.
    counter = line.read(text, pos, counter);
    // The end marker is tested before the line is stored, so empty text gives an empty vector and
    // the result holds real lines only.
    if (line.type() == LDIF_Line::endOfFile) break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Continuation is the subtle part: the line break and exactly one leading space are removed. "cn:
// a\n  b\n" has two spaces, so one survives and the value is "a b", while "cn: a\n b\n" gives
// "ab". A space before the colon is not trimmed, so "dn " does not match the keyword and the line
// reads as a plain attribute.
TEST(LdifLine, ReadsLogicalLines) {
  const LineCase cases[] = {
      {"no space after the colon", "cn:x\n", LDIF_Line::attribute, "cn", "x"},
      {"spaces around the value", "cn:   x  \n", LDIF_Line::attribute, "cn", "x"},
      {"two colons read as one", "cn:: x\n", LDIF_Line::attribute, "cn", "x"},
      {"a space before the colon is part of the name", "cn :x\n", LDIF_Line::attribute, "cn ",
       "x"},
      {"upper-case keyword starts an entry", "DN: cn=a\n", LDIF_Line::dn, "DN", "cn=a"},
      {"dn with a trailing space is an attribute", "dn : cn=a\n", LDIF_Line::attribute, "dn ",
       "cn=a"},
      {"one space continues without the space", "cn: a\n b\n", LDIF_Line::attribute, "cn", "ab"},
      {"two spaces continue with one", "cn: a\n  b\n", LDIF_Line::attribute, "cn", "a b"},
      {"a line of spaces continues and adds nothing", "cn: a\n   \n", LDIF_Line::attribute,
       "cn", "a"},
      {"CRLF reads like LF; a stray CR is removed", "cn: a\r\rb\r\n", LDIF_Line::attribute, "cn",
       "ab"},
      {"no final line feed", "cn: last", LDIF_Line::attribute, "cn", "last"},
      {"a comment with colons", "# a: b: c\n", LDIF_Line::comment, "", "# a: b: c"},
      {"Latin-1 and UTF-8 bytes are kept", "cn: caf\xe9 \xc3\xa8\n", LDIF_Line::attribute, "cn",
       "caf\xe9 \xc3\xa8"},
      {"white space only is a blank line", "  \t\n", LDIF_Line::blankLine, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<LDIF_Line> lines = readAll(c.text);
    // An assert rather than an expect, because the checks below index lines[0].
    ASSERT_FALSE(lines.empty()) << c.intent;
    EXPECT_EQ(lines[0].type(), c.type) << c.intent;
    EXPECT_EQ(lines[0].name(), c.name) << c.intent;
    EXPECT_EQ(lines[0].value(), c.value) << c.intent;
  }
}

TEST(LdifLine, CountsPhysicalLinesAndRefusesMalformedOnes) {
  std::size_t pos = 0;
  LDIF_Line line;
  std::string text = "cn: a\n b\n c\nsn: d\n";
  EXPECT_EQ(line.read(text, pos, 0), 3);  // continuations consumed
  EXPECT_EQ(line.lineNumber(), 1);
  // Passing the previous result, 3, makes the next line number 4. pos is carried over from the
  // first call and already points at "sn: d".
  EXPECT_EQ(line.read(text, pos, 3), 4);
  EXPECT_EQ(line.lineNumber(), 4);

  for (const char* bad : {"no colon here\n", ": begins with a colon\n"}) {
    // Each bad text is read from its own beginning, whatever the earlier reads left in pos.
    pos = 0;
    try {
      line.read(bad, pos, 0);
      // Reached only when read accepts the text. It records the failure and lets the loop go on to
      // the next one.
      ADD_FAILURE() << bad;
    } catch (const LDIF_Exception& e) {
      EXPECT_EQ(e.ldapErr(), 91) << bad;
      EXPECT_EQ(e.extErr(), 1002) << bad;
    }
  }
  pos = 0;
  std::string comment = "# comment\n cn: x\n";
  auto lines = readAll(comment);
  // The second physical line starts with a space, which after an attribute would make it a
  // continuation. After a comment it stands as a line of its own, hence two lines.
  ASSERT_EQ(lines.size(), 2u);  // comments take no continuation lines
  EXPECT_EQ(lines[1].type(), LDIF_Line::attribute);
}

// ---- attribute types and values ---------------------------------------------------------

TEST(AttrType, LooksUpNamesInAnyCase) {
  // Pins the size of the table, so adding or removing a row means changing this number too.
  EXPECT_EQ(attrTypeCount(), 63u);
  // The comparison is case-sensitive, which shows that a lookup yields the table's own spelling
  // and not the caller's.
  EXPECT_STREQ(lookupAttrType("objectClass")->name, "objectclass");
  EXPECT_STREQ(lookupAttrType("ZORVEX-SLAPDPORT")->name, "zorvex-slapdPort");
  // A name without a row gives the shared default row and not null; the empty and null names below
  // do the same. Callers can therefore use the result without a null check.
  EXPECT_EQ(lookupAttrType("description"), defaultAttrType());
  EXPECT_EQ(lookupAttrType(""), defaultAttrType());
  EXPECT_EQ(lookupAttrType(static_cast<const char*>(nullptr)), defaultAttrType());
  // Every named row is found by its own name.
  for (const char* name : {"charset", "version", "cn", "zorvex-slapdIdleTimeOut",
                           "zorvex-slapdSslCipherSpecs", "zorvex-slapdSupportedACIMechanisms"}) {
    EXPECT_STREQ(lookupAttrType(name)->name, name);
  }
}

// One value offered to one attribute. A row expects either acceptance, with ldapErr 0 and the
// stored form, or a refusal with both error codes.
struct ValueCase {
  const char* intent;
  const char* attribute;
  std::string text;
  int ldapErr;  // 0: accepted
  int extErr;
  const char* stored;  // the string form when accepted (null: as given)
};

// The extended code tells the kinds of refusal apart: 1015 for a number out of range, 1016 for
// text that is not a number, 1017 for a word outside the enumeration, 1018 for a bad length and
// 1019 for bits outside the mask. So "65536" gives 1015 but "389a" gives 1016. In the mask rows,
// 16128 is bits 8 to 13 together, so 256 (bit 8) fits and 1 (bit 0) does not.
TEST(AttrType, ChecksAndNormalisesValues) {
  const ValueCase cases[] = {
      {"enumeration in upper case kept as written", "zorvex-slapdReadOnly", "TRUE", 0, 0, nullptr},
      {"word outside the enumeration", "zorvex-slapdReadOnly", "yes", 21, 1017, nullptr},
      {"port 0", "zorvex-slapdPort", "0", 0, 0, nullptr},
      {"port 65535", "zorvex-slapdPort", "65535", 0, 0, nullptr},
      {"port 65536", "zorvex-slapdPort", "65536", 21, 1015, nullptr},
      {"port -1", "zorvex-slapdPort", "-1", 21, 1015, nullptr},
      {"number followed by a letter", "zorvex-slapdPort", "389a", 21, 1016, nullptr},
      {"spaces around a number dropped", "zorvex-slapdPort", " 389 ", 0, 0, "389"},
      {"plus sign and leading zeros dropped", "zorvex-slapdPort", "+0389", 0, 0, "389"},
      {"empty number", "zorvex-slapdPort", "", 21, 1016, nullptr},
      {"version must be 1", "version", "2", 21, 1015, nullptr},
      {"largest 32-bit number", "zorvex-slapdSizeLimit", "2147483647", 0, 0, nullptr},
      {"one more is out of range", "zorvex-slapdSizeLimit", "2147483648", 21, 1015, nullptr},
      {"far too many digits", "zorvex-slapdSizeLimit", "99999999999", 21, 1015, nullptr},
      {"cipher bits within the mask", "zorvex-slapdSslCipherSpecs", "256", 0, 0, nullptr},
      {"the whole mask", "zorvex-slapdSslCipherSpecs", "16128", 0, 0, nullptr},
      {"a bit outside the mask", "zorvex-slapdSslCipherSpecs", "1", 21, 1019, nullptr},
      {"nine-character database name", "zorvex-slapdDbName", "ldapquarn", 0, 0, nullptr},
      {"ten characters is too long", "zorvex-slapdDbName", "ldapquarn1", 21, 1018, nullptr},
      {"nine-character instance", "zorvex-slapdDbInstance", "LDAPQUARN", 0, 0, nullptr},
      {"nine-character user", "zorvex-slapdDbUserID", "ldapquarn", 0, 0, nullptr},
      {"empty database name", "zorvex-slapdDbName", "", 21, 1018, nullptr},
      {"47-character password", "zorvex-slapdAdminPW", std::string(47, 'p'), 21, 1018, nullptr},
      {"empty password", "zorvex-slapdAdminPW", "", 21, 1018, nullptr},
      {"DN in normal form", "zorvex-slapdAdminDN", "CN = Root;o=x", 0, 0, "CN=Root, o=x"},
      {"bad DN", "zorvex-slapdAdminDN", "cn=a,,o=b", 34, 1012, nullptr},
      {"unknown attributes take anything", "description", "x: y", 0, 0, nullptr},
      {"file name too long", "zorvex-slapdIncludeSchema", std::string(261, 'f'), 21, 1018,
       nullptr},
  };
  for (const auto& c : cases) {
    const AttrType* row = lookupAttrType(c.attribute);
    try {
      LDIF_Value v(row, c.text);
      // Construction does the checking, so getting here means the value was accepted; a row that
      // expects an error fails on this line.
      EXPECT_EQ(c.ldapErr, 0) << c.intent;
      EXPECT_EQ(v.str(), c.stored != nullptr ? std::string(c.stored) : c.text) << c.intent;
    } catch (const LDIF_Exception& e) {
      EXPECT_EQ(e.ldapErr(), c.ldapErr) << c.intent << ": " << e.message();
      EXPECT_EQ(e.extErr(), c.extErr) << c.intent;
      // Compares pointers: the exception must carry the very row the value was checked against,
      // which lets a handler name the attribute.
      EXPECT_EQ(e.attrType(), row) << c.intent;
    }
  }
}

TEST(AttrType, LengthErrorsNameTheAttributeAndBounds) {
  try {
    // Eleven characters against a limit of nine. The object is a temporary because only the
    // constructor's exception matters.
    LDIF_Value(lookupAttrType("zorvex-slapdDbName"), "ldapquarn12");
    FAIL();
  } catch (const LDIF_Exception& e) {
    EXPECT_EQ(e.message(), "zorvex-slapdDbName length must be 1 to 9 characters");
  }
}

// Covers both ways a password can arrive, as clear text and already encoded. Both must end in the
// same stored form, or a value written out and read back would be encoded a second time.
TEST(AttrType, PasswordsAreStoredEncodedAndCompareByClearText) {
  const AttrType* row = lookupAttrType("zorvex-slapdAdminPW");
  LDIF_Value clear(row, "secret");
  EXPECT_EQ(clear.str().front(), '>');
  EXPECT_EQ(clear.str().back(), '<');
  EXPECT_EQ(clear.str().find("secret"), std::string::npos);
  EXPECT_EQ(decodePassword(clear.str()), "secret");

  LDIF_Value encoded(row, clear.str());  // already encoded: kept
  EXPECT_EQ(encoded.str(), clear.str());
  // Equality is decided on the decoded text, and the next check shows that case counts there.
  EXPECT_EQ(encoded.compare(clear), 0);
  EXPECT_NE(LDIF_Value(row, "Secret").compare(clear), 0);

  // A clear text that merely looks framed is encoded like any other.
  LDIF_Value framed(row, ">abc<");
  EXPECT_NE(framed.str(), ">abc<");
  EXPECT_EQ(decodePassword(framed.str()), ">abc<");
}

TEST(AttrType, ComparesByFamily) {
  // Both texts become values of the same row, so each must pass that row's checks before it is
  // compared; one the row refuses would throw out of the helper.
  auto cmp = [](const char* attribute, const char* a, const char* b) {
    const AttrType* row = lookupAttrType(attribute);
    return LDIF_Value(row, a).compare(LDIF_Value(row, b));
  };
  EXPECT_EQ(cmp("cn", "Directory", "DIRECTORY"), 0);
  // description has no row of its own and falls to the default one, which compares
  // case-sensitively, unlike cn above.
  EXPECT_NE(cmp("description", "Directory", "DIRECTORY"), 0);
  EXPECT_EQ(cmp("zorvex-slapdPort", "389", "+0389"), 0);
  // The sign is the reverse of strcmp: 389 is below 636, yet the result is 1. Code that sorts with
  // compare has to allow for this.
  EXPECT_EQ(cmp("zorvex-slapdPort", "389", "636"), 1);  // the smaller compares 1
  EXPECT_EQ(cmp("zorvex-slapdAdminDN", "cn=Root,o=X", "CN=root, o=x"), 0);
  // An enumeration word keeps its case when stored but is compared without it.
  EXPECT_EQ(cmp("zorvex-slapdReadOnly", "TRUE", "true"), 0);
}

// ---- distinguished names ------------------------------------------------------------------

TEST(Dn, ParsesAndWritesTheNormalForm) {
  struct Case {
    const char* intent;
    std::string text;
    std::string written;
  } cases[] = {
      {"spaces beside = dropped, case kept", "CN = Configuration", "CN=Configuration"},
      {"; and , separators", "cn=a;o=b,  c=US", "cn=a, o=b, c=US"},
      {"multi-valued RDN sorted", "sn=z + cn=a, o=b", "cn=a + sn=z, o=b"},
      {"quoted value keeps its comma", "cn=\"a, b\", o=c", "cn=\"a, b\", o=c"},
      {"escaped comma", "cn=a\\, b,o=c", "cn=a\\, b, o=c"},
      {"trailing escaped space", "cn=a\\20", "cn=a\\20"},
      {"hex value in upper case", "cn=#6162ff", "cn=#6162FF"},
      {"empty value", "cn=", "cn=\"\""},
      {"empty text", "", ""},
      {"an escaped line feed is written escaped", "cn=a\\0Ab", "cn=a\\0Ab"},
      {"OID type", "2.5.4.3=x", "2.5.4.3=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LDIF_DN::parse(c.text).text(), c.written) << c.intent;
    // The written form reads back as the same name.
    EXPECT_EQ(LDIF_DN::parse(c.written), LDIF_DN::parse(c.text)) << c.intent;
  }
}

TEST(Dn, ComparesWithoutRegardToCaseAndSpacing) {
  EXPECT_EQ(LDIF_DN::parse("cn=Configuration"), LDIF_DN::parse("CN = configuration"));
  // Holds because the parts of an RDN are put in order, so the order they were written in has no
  // effect.
  EXPECT_EQ(LDIF_DN::parse("cn=a + sn=b"), LDIF_DN::parse("SN=B+cn=A"));
  EXPECT_NE(LDIF_DN::parse("cn=a, o=b"), LDIF_DN::parse("cn=a"));
  EXPECT_EQ(LDIF_DN::parse("cn=a, o=b").compare(LDIF_DN::parse("o=b")), -1);  // longer is lower
  LDIF_DN dn = LDIF_DN::parse("cn=x, cn=y, cn=z");
  EXPECT_EQ(dn.parent().text(), "cn=y, cn=z");
  // Removes the given suffix and keeps the leading RDNs, which is how the entry tree names a child
  // below its parent.
  EXPECT_EQ(dn.relativeTo(LDIF_DN::parse("cn=z")).text(), "cn=x, cn=y");
  // Yields the trailing RDNs that both names share, in the spelling of the name it is called on:
  // "cn=z", not "CN=Z".
  EXPECT_EQ(dn.common(LDIF_DN::parse("cn=w, CN=Z")).text(), "cn=z");
}

// The codes follow the place where parsing stops: 1011 when the text ends after a separator, 1012
// when a type or separator is not where it should be, 1013 when the text ends before the equals
// sign, and 1014 for bad quoting or escaping in a value.
TEST(Dn, RefusesBadNames) {
  struct Case {
    const char* text;
    int ldapErr;
    int extErr;
  } cases[] = {
      {"cn=a,,o=b", 34, 1012},  {"cn", 34, 1013},         {"cn x", 34, 1012},
      {"=a", 34, 1012},         {"cn=a,", 34, 1011},      {"cn=\"a\"b", 34, 1014},
      {"cn=a\\", 34, 1014},     {"cn=a\\qq", 34, 1014},   {"cn=a+", 34, 1011},
  };
  for (const auto& c : cases) {
    try {
      LDIF_DN::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const LDIF_Exception& e) {
      EXPECT_EQ(e.ldapErr(), c.ldapErr) << c.text << ": " << e.message();
      EXPECT_EQ(e.extErr(), c.extErr) << c.text;
      // The exception carries the whole text, not just the part that failed.
      EXPECT_EQ(e.value(), c.text);
    }
  }
}

// The check a load makes of a DN value raises exactly what a parse raises, and nothing
// where a parse succeeds.
TEST(Dn, CheckAgreesWithParse) {
  // The list gives no expected outcomes, since parse itself is the reference. A new text can be
  // added without working out its error code.
  const char* texts[] = {
      "", "   ", "cn=a", "cn=a,,o=b", "cn", "cn x", "=a", "cn=a,", "cn=\"a\"b", "cn=a\\",
      "cn=a\\qq", "cn=a+", "cn=a + sn=b;o=c", "cn=#4142, o=x", "cn=#41x", "cn=#", "cn=\"a,b\"",
      "cn=\"a\\\"b\"", "cn=\"unclosed", "cn=a\\2C b", "cn=a\\,b", "cn=a\\ ", "cn=", "cn=,o=x",
      "cn=a;", "1.2.3=x", "1.2.a=x", "cn-x=1", "cn=a b  ,  o=c  ", "cn=a<b", "cn=a=b", "cn=a#b",
      "cn=\"a\" + sn=b", "cn=\"a\"  ,o=b", "cn  =  a", "cn=a\\4", "+cn=a", ",", "cn=a,+",
  };
  for (const char* text : texts) {
    // Declared inside the loop so both start empty for each text; an empty string means that call
    // raised nothing.
    std::string parsed, checked;
    try {
      LDIF_DN::parse(text);
    } catch (const LDIF_Exception& e) {
      parsed = std::to_string(e.ldapErr()) + "/" + std::to_string(e.extErr()) + " " + e.message();
    }
    try {
      LDIF_DN::check(text);
    } catch (const LDIF_Exception& e) {
      checked = std::to_string(e.ldapErr()) + "/" + std::to_string(e.extErr()) + " " + e.message();
    }
    // The message is part of the string, so the two must agree on wording as well as on both
    // codes.
    EXPECT_EQ(checked, parsed) << text;
  }
}

// ---- the entry tree -----------------------------------------------------------------------------

namespace {
// Builds an entry with no attributes. The caller owns it until insert takes it over, so anything
// to be added has to go in before that.
std::unique_ptr<LDIF_Entry> entry(const char* dn) {
  return std::make_unique<LDIF_Entry>("dn", LDIF_DN::parse(dn));
}
}  // namespace

// Entries may arrive before their parents. One without its parent hangs under the nearest ancestor
// present, and its relative name then has more than one RDN; a later arrival takes over the
// entries that belong below it.
TEST(EntryTree, AttachesEntriesInAnyOrder) {
  LDIF_Entry root;
  root.insert(entry("cn=c, cn=b, cn=a"));  // grandchild first: a suffix for now
  root.insert(entry("cn=a"));              // its ancestor arrives: takes it
  root.insert(entry("cn=d, cn=a"));
  ASSERT_EQ(root.children().size(), 1u);
  // Refers to the entry itself and not to a slot in the list, and is used again after the next
  // insert.
  const LDIF_Entry& a = *root.children()[0];
  ASSERT_EQ(a.children().size(), 2u);
  EXPECT_EQ(a.children()[0]->relativeDn().text(), "cn=c, cn=b");  // parent missing
  EXPECT_EQ(a.children()[1]->relativeDn().text(), "cn=d");
  root.insert(entry("cn=b, cn=a"));  // the missing parent arrives
  // Still two: cn=b joined this level while the entry for cn=c moved below it.
  ASSERT_EQ(a.children().size(), 2u);
  // The newcomer comes after cn=d, which stayed where it was.
  EXPECT_EQ(a.children()[1]->relativeDn().text(), "cn=b");
  EXPECT_EQ(a.children()[1]->children()[0]->relativeDn().text(), "cn=c");

  // The empty name finds the root itself.
  EXPECT_EQ(root.find(LDIF_DN()), &root);
  EXPECT_EQ(root.find(LDIF_DN::parse("CN=C,cn=B,cn=A"))->dn().text(), "cn=c, cn=b, cn=a");
  // A name that is absent gives null, even though its ancestor cn=a exists.
  EXPECT_EQ(root.find(LDIF_DN::parse("cn=x, cn=a")), nullptr);
}

TEST(EntryTree, MergesEntriesWithTheSameName) {
  LDIF_Entry root;
  auto first = entry("cn=a");
  first->comments().push_back("# first");
  LDIF_Attribute cn("cn");
  cn.values().add("Alpha");
  first->addAttribute(cn);
  root.insert(std::move(first));

  // Differs from the first entry only in case, so the names are equal and insert must merge
  // instead of adding a second child.
  auto second = entry("CN=A");
  second->comments().push_back("# second");
  LDIF_Attribute again("CN");
  again.values().add("ALPHA");  // equal under case-ignore: kept once, first spelling
  again.values().add("Beta");
  second->addAttribute(again);
  root.insert(std::move(second));

  ASSERT_EQ(root.children().size(), 1u);
  const LDIF_Entry& a = *root.children()[0];
  EXPECT_EQ(a.comments(), (LDIF_Comment{"# first", "# second"}));
  const LDIF_Attribute* merged = a.attributes().find("cn");
  ASSERT_NE(merged, nullptr);
  // Three values were offered in all, and "ALPHA" was dropped as a duplicate of "Alpha".
  ASSERT_EQ(merged->values().size(), 2u);
  EXPECT_EQ(merged->values().values()[0].str(), "Alpha");
  EXPECT_EQ(merged->values().values()[1].str(), "Beta");
}

TEST(EntryTree, KeepsAttributesSortedWithTheirComments) {
  LDIF_Entry e("dn", LDIF_DN::parse("cn=a"));
  // Given out of order on purpose. The expected text puts cn before Description, which needs an
  // order that ignores case; by byte value the capital D would come first.
  for (const char* name : {"zorvex-slapdPort", "objectclass", "cn", "Description"}) {
    LDIF_Attribute a(name, {std::string("# before ") + name});
    a.values().add("1");
    e.addAttribute(a);
  }
  std::string text;
  e.appendText(text);
  // Each comment moves with its attribute when the list is sorted, and the entry ends with an
  // empty line.
  EXPECT_EQ(text,
            "dn: cn=a\n# before cn\ncn: 1\n# before Description\nDescription: 1\n"
            "# before objectclass\nobjectclass: 1\n# before zorvex-slapdPort\n"
            "zorvex-slapdPort: 1\n\n");
}

// On a wide level (looked up through the index) entries whose parent is missing share
// the parent's first RDN; the parent arriving later takes them all, whatever their
// number, and a second entry of the parent's name merges into it.
TEST(EntryTree, AWideLevelHandsItsEntriesToAParentThatArrivesLater) {
  auto name = [](const std::string& first) { return LDIF_DN::parse(first + ", cn=top"); };
  // The remainder of i by 4 picks the parent: grandchild(5) is "cn=g5, cn=p1". Forty of them give
  // each of the four parents exactly ten.
  auto grandchild = [](int i) {
    return "cn=g" + std::to_string(i) + ", cn=p" + std::to_string(i % 4);
  };
  LDIF_Entry root;
  root.insert(entry("cn=top"));
  for (int i = 0; i < 20; ++i) {
    root.insert(std::make_unique<LDIF_Entry>("dn", name("cn=plain" + std::to_string(i))));
  }
  for (int i = 0; i < 40; ++i) {
    root.insert(std::make_unique<LDIF_Entry>("dn", name(grandchild(i))));
  }
  const LDIF_Entry& top = *root.children()[0];
  // 20 plain entries and 40 grandchildren, all directly below cn=top because no cn=p entry exists
  // yet.
  EXPECT_EQ(top.children().size(), 60u);
  for (int p = 0; p < 4; ++p) {
    root.insert(std::make_unique<LDIF_Entry>("dn", name("cn=p" + std::to_string(p))));
  }
  // The second entry for p1 must merge, leaving both the count and the children of p1 as they
  // were.
  root.insert(entry("CN=P1,cn=top"));
  // The 40 grandchildren have moved down and four parents have joined the 20 plain entries.
  ASSERT_EQ(top.children().size(), 24u);
  for (int p = 0; p < 4; ++p) {
    const LDIF_Entry* parent = root.find(name("cn=p" + std::to_string(p)));
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->children().size(), 10u);
  }
  for (int i = 0; i < 40; ++i) {
    const LDIF_Entry* found = root.find(name(grandchild(i)));
    ASSERT_NE(found, nullptr) << grandchild(i);
    // The relative name has shrunk from two RDNs to one, so it was recomputed on the move.
    EXPECT_EQ(found->relativeDn().text(), "cn=g" + std::to_string(i));
  }
  // g1 belongs to p1, since 1 % 4 is 1; finding it under p2 would mean entries went to the wrong
  // parent.
  EXPECT_EQ(root.find(name("cn=g1, cn=p2")), nullptr);
  EXPECT_NE(root.find(name("cn=PLAIN19")), nullptr);
}

// No time limit is asserted. If attaching became quadratic, the test would still pass but run
// noticeably longer.
TEST(EntryTree, ManyChildrenAttachQuickly) {
  // The index of children by first RDN keeps a wide level linear.
  LDIF_Entry root;
  root.insert(entry("cn=top"));
  for (int i = 0; i < 20000; ++i) {
    // The joined string is a temporary that lives to the end of the statement, and entry parses it
    // before returning, so the c_str pointer stays valid long enough.
    root.insert(entry(("cn=child" + std::to_string(i) + ", cn=top").c_str()));
  }
  EXPECT_EQ(root.children()[0]->children().size(), 20000u);
  EXPECT_NE(root.find(LDIF_DN::parse("cn=child19999, cn=top")), nullptr);
}

namespace {

// A wrapping error copies its cause's details and keeps the cause, which the dump shows
// only while causes are shown (option 1003).
TEST(LdifException, AWrappedCauseIsShownOnRequest) {
  LDIF_Exception inner = CFG_ERROR(21, 1016, "inner text").setValue("v");
  LDIF_Exception outer = CFG_WRAP(inner).setConfigFile("/x.conf");
  EXPECT_EQ(outer.extErr(), 1016);
  EXPECT_EQ(outer.value(), "v");
  ASSERT_NE(outer.cause(), nullptr);
  // The flag is shared by the whole process, so it is set explicitly here instead of relying on
  // what an earlier test left behind.
  setErrorCauseFlag(true);
  const std::string with = outer.dump();
  setErrorCauseFlag(false);
  const std::string without = outer.dump();
  // Turns causes back on before the checks, so a failure below cannot leave them hidden for later
  // tests.
  setErrorCauseFlag(true);
  EXPECT_LT(without.size(), with.size());
  EXPECT_NE(without.find("inner text"), std::string::npos) << "the outer error carries it";
}

}  // namespace
