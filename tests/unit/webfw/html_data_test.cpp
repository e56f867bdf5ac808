// Elements: the tree, what each element writes, required attributes, widths, tables with
// hidden columns, and the list container.
#include "html_data.h"

#include <gtest/gtest.h>

#include "webfw_exceptions.h"

namespace {

// Builds small element trees in code and compares their written form with exact markup, so a moved
// newline or a changed attribute order fails a test. Attributes are checked when an element is
// written, not when it is constructed, which is why the failure tests can build incomplete
// elements first. Tables and the list container take callbacks for filtering, sorting and reading
// members, and run them while writing. The last tests put these parts together into a whole page
// and a selectable list.
TEST(HTMLDataTest, NamedChildrenAreReplacedInPlaceUnnamedAppended) {
  HTMLData node("n");
  node.add(HTMLString("A", "first"));
  node.add(HTMLString("B", "b"));
  // The second "A" takes the place of the first instead of going to the end, so five additions
  // leave four children. Unnamed children never replace one another.
  node.add(HTMLString("A", "second"));
  node.add(HTMLString("", "x"));
  node.add(HTMLString("", "y"));
  ASSERT_EQ(node.children().size(), 4u);
  EXPECT_EQ(toString(node), "second\nb\nx\ny");
  // child returns the base type; the cast is right only because the test itself put an HTMLString
  // under "A".
  EXPECT_EQ(static_cast<HTMLString*>(node.child("A"))->getString(), "second");
  HTMLData copy(node);
  EXPECT_EQ(toString(copy), "second\nb\nx\ny") << "a copy clones every child";
  // Emptying the original shows that the copy shares no child with it.
  node.removeAll();
  EXPECT_EQ(toString(node), "");
  EXPECT_EQ(toString(copy), "second\nb\nx\ny");
}

TEST(HTMLDataTest, DefaultWritingPutsNewlinesBetweenChildren) {
  HTMLParagraph paragraph;
  EXPECT_EQ(toString(paragraph), "<P></P>") << "no children: begin then end";
  paragraph.add(HTMLString("", "a"));
  paragraph.add(HTMLString("", "b"));
  // An element with tags writes a newline before each child and none before its end tag. A plain
  // HTMLData has no begin tag, so its newlines stand only between children.
  EXPECT_EQ(toString(paragraph), "<P>\na\nb</P>");
  // A list of texts becomes one string joined by '+', not several children.
  HTMLString joined("s", std::vector<std::string>{"a", "b", "c"});
  EXPECT_EQ(toString(joined), "a+b+c");
}

TEST(HTMLDataTest, WidthIsAFractionOrPixelsComputedInFloat) {
  // Up to 1 the width is a fraction written as a percentage, above that a number of pixels, both
  // cut to whole numbers: 1.5 gives 1 pixel, and 0.005 gives 0 percent and so no attribute. The
  // float product matters for 0.29f: it rounds to 29, while in double the same value gives
  // 28.9999992 and would be cut to 28.
  const std::pair<float, const char*> cases[] = {
      {0.005f, ""},           {0.01f, " WIDTH=1%"},  {0.5f, " WIDTH=50%"},   {1.0f, " WIDTH=100%"},
      {0.333f, " WIDTH=33%"}, {0.29f, " WIDTH=29%"}, {240.7f, " WIDTH=240"}, {1.5f, " WIDTH=1"},
  };
  for (auto [width, expected] : cases) EXPECT_EQ(widthAttribute(width), expected) << width;
  // Writes a clone held through the base type, so the width has to survive cloning and virtual
  // dispatch. clone returns a new object that the caller owns, hence the unique_ptr.
  EXPECT_EQ(
      toString(*std::unique_ptr<HTMLData>(HTMLTableData("", false, 1, 1, HTMLTableData::noHAlign,
                                                        HTMLTableData::noVAlign, false, "", 0.005f)
                                              .clone())),
      "<TD></TD>");
}

TEST(HTMLDataTest, ElementsWriteTheirTagsAndEscapeAttributeValues) {
  struct Case {
    std::unique_ptr<HTMLData> element;
    const char* expected;
  };
  // An attribute is left out when it has its default, and the defaults differ: a cell padding of 0
  // is omitted but a cell spacing of 0 is written, and a span of 1 is omitted but a span of 0 is
  // written. BORDERCOLOR needs a border, so the first table drops its "red". Heading levels count
  // from 0, so 5 writes H6.
  Case cases[] = {
      {std::make_unique<HTMLInput>("", HTMLInput::checkbox, "c", "v", "", 1),
       "<INPUT TYPE=\"CHECKBOX\" NAME=\"c\" VALUE=\"v\" CHECKED>"},
      {std::make_unique<HTMLInput>("", HTMLInput::hidden, "h", "a\"b<"),
       "<INPUT TYPE=\"HIDDEN\" NAME=\"h\" VALUE=\"a&quot;b&lt;\">"},
      {std::make_unique<HTMLInput>("", HTMLInput::reset), "<INPUT TYPE=\"RESET\">"},
      {std::make_unique<HTMLInput>("", HTMLInput::submit, "s"),
       "<INPUT TYPE=\"SUBMIT\" NAME=\"s\">"},
      {std::make_unique<HTMLInput>("", HTMLInput::text, "t", "", "", 0, 20, 64),
       "<INPUT TYPE=\"TEXT\" NAME=\"t\" SIZE=\"20\" MAXLENGTH=\"64\">"},
      {std::make_unique<HTMLInput>("", HTMLInput::image, "i", "", "a.gif", 0, 0, 0,
                                   HTMLInput::imageMiddle),
       "<INPUT TYPE=\"IMAGE\" NAME=\"i\" SRC=\"a.gif\" ALIGN=\"MIDDLE\">"},
      {std::make_unique<HTMLInput>("", HTMLInput::range, "r", "5", "", 0, 0, 0,
                                   HTMLInput::noImageAlign, 1, 9),
       "<INPUT TYPE=\"RANGE\" NAME=\"r\" MIN=\"1\" MAX=\"9\" VALUE=\"5\">"},
      {std::make_unique<LDAOptionalHTMLCheckbox>("", "c", "v", 0, false), "&nbsp"},
      {std::make_unique<HTMLForm>("", "dirweb.exe", 0),
       "<FORM ACTION=\"dirweb.exe\" METHOD=\"GET\"></FORM>"},
      {std::make_unique<HTMLSelect>("", "s", 4, true),
       "<SELECT NAME=\"s\" MULTIPLE SIZE=\"4\"></SELECT>"},
      {std::make_unique<HTMLOption>("", "", true), "<OPTION SELECTED></OPTION>"},
      {std::make_unique<HTMLTextArea>("", "t", 3, 40),
       "<TEXTAREA NAME=\"t\" ROWS=\"3\" COLS=\"40\"></TEXTAREA>"},
      {std::make_unique<HTMLApplet>("", "Status.class", "", 30, 200),
       "<applet code=\"Status.class\" height=30 width=200></applet>"},
      {std::make_unique<HTMLTable>("", 0, 2, 1, 0.0f, "red"),
       "<TABLE CELLPADDING=\"2\">\n\n</TABLE>"},
      {std::make_unique<HTMLTable>("", 1, 0, 0, 1.0f, "red"),
       "<TABLE BORDER=\"1\" BORDERCOLOR=\"red\" CELLSPACING=\"0\" WIDTH=100%>\n\n</TABLE>"},
      {std::make_unique<HTMLTableData>("", true, 2, 0, HTMLTableData::center, HTMLTableData::bottom,
                                       true, "#fff"),
       "<TH ROWSPAN=\"2\" COLSPAN=\"0\" ALIGN=\"CENTER\" VALIGN=\"BOTTOM\" NOWRAP "
       "BGCOLOR=\"#fff\"></TH>"},
      {std::make_unique<HTMLTableCaption>("", HTMLTableCaption::bottom),
       "<CAPTION ALIGN=\"BOTTOM\"></CAPTION>"},
      {std::make_unique<HTMLCharFormat>("", HTMLCharFormat::emphasis), "<EM></EM>"},
      {std::make_unique<HTMLHeading>("", 5, 1), "<H6 ALIGN=\"CENTER\"></H6>"},
      {std::make_unique<HTMLBreak>("", HTMLBreak::all), "<BR CLEAR=\"ALL\">"},
      {std::make_unique<HTMLBody>("", "bg.gif"), "<BODY BACKGROUND=\"bg.gif\"></BODY>"},
  };
  for (Case& c : cases) EXPECT_EQ(toString(*c.element), c.expected);
}

TEST(HTMLDataTest, MissingRequiredAttributesRaiseNamingThem) {
  struct Case {
    std::unique_ptr<HTMLData> element;
    const char* text;
  };
  // Zero counts as not set for a range's minimum and maximum and for a text area's rows and
  // columns, so a range starting at 0 cannot be written. The token is named in the message only if
  // the element has one, as with "Port".
  Case cases[] = {
      {std::make_unique<HTMLInput>("Port", HTMLInput::text),
       "The mandatory field name is not set for token Port."},
      {std::make_unique<HTMLInput>("", HTMLInput::radio, "r"),
       "The mandatory field value is not set."},
      {std::make_unique<HTMLInput>("", HTMLInput::image, "i"),
       "The mandatory field src is not set."},
      {std::make_unique<HTMLInput>("", HTMLInput::range, "r", "", "", 0, 0, 0,
                                   HTMLInput::noImageAlign, 0, 5),
       "The mandatory field minimum is not set."},
      {std::make_unique<HTMLInput>("", HTMLInput::range, "r", "", "", 0, 0, 0,
                                   HTMLInput::noImageAlign, 1, 0),
       "The mandatory field maximum is not set."},
      {std::make_unique<HTMLForm>("", ""), "The mandatory field action is not set."},
      {std::make_unique<HTMLSelect>("", ""), "The mandatory field name is not set."},
      {std::make_unique<HTMLTextArea>("", "t", 0, 5), "The mandatory field rows is not set."},
      {std::make_unique<HTMLTextArea>("", "t", 5, 0), "The mandatory field columns is not set."},
  };
  for (Case& c : cases) {
    try {
      // Writing is what raises; constructing these elements above did not.
      toString(*c.element);
      ADD_FAILURE() << "no failure, expected: " << c.text;
    } catch (const HTMLMandatoryFieldNotSet& e) {
      EXPECT_EQ(e.text(), c.text);
      EXPECT_STREQ(e.name(), "HTMLMandatoryFieldNotSet");
    }
  }
}

TEST(HTMLDataTest, AppletParametersAreReplacedByName) {
  HTMLApplet applet("", "S.class");
  applet.add("message", "a");
  // The same parameter name again replaces the value, so one param element is left, with its value
  // escaped.
  applet.add("message", "b<\"");
  EXPECT_EQ(toString(applet),
            "<applet code=\"S.class\">\n<param name=\"message\" value=\"b&lt;&quot;\"></applet>");
}

// Makes a row with one cell per text. The cells have no name, so each is appended; named alike,
// they would replace one another.
HTMLTableRow rowOf(std::initializer_list<const char*> texts) {
  HTMLTableRow row;
  for (const char* text : texts) {
    HTMLTableData cell;
    cell.add(HTMLString("", text));
    row.add(cell);
  }
  return row;
}

TEST(HTMLDataTest, TableBodyFiltersSortsAndHidesColumns) {
  HTMLTable table;
  table.addRow(rowOf({"b0", "b1", "b2", "b3"}));
  table.addRow(rowOf({"a0", "a1", "a2", "a3"}));
  table.addRow(rowOf({"skip", "", "", ""}));
  // Indexes count from 0 in the full row, and hiding one column does not renumber the others:
  // hiding 0 and 2 leaves 1 and 3.
  table.body().hideColumn(0);
  table.body().hideColumn(2);
  // Returning true keeps the row. The filter gets the complete row, so it can test column 0
  // although that column is hidden, and it compares the written cell, tags included.
  table.body().setFilter([](const HTMLTableRow& row) {
    return toString(*row.children().front()) != "<TD>\nskip</TD>";
  });
  // The sort callback returns a negative, zero or positive number as compare does, not a less-than
  // result. It too reads the hidden first cell, and "a0" before "b0" puts the second row first.
  table.body().setSort([](const HTMLTableRow& a, const HTMLTableRow& b) {
    return toString(*a.children().front()).compare(toString(*b.children().front()));
  });
  EXPECT_EQ(toString(table),
            "<TABLE>\n"
            "<TR>\n<TD>\na1</TD>\n<TD>\na3</TD>\n</TR>\n"
            "<TR>\n<TD>\nb1</TD>\n<TD>\nb3</TD>\n</TR>\n"
            "</TABLE>");
  // The copy must carry over the hidden columns, filter and sort as well as the rows to write the
  // same text.
  HTMLTable copy(table);
  EXPECT_EQ(toString(copy), toString(table)) << "a copied body keeps its rows pointing to it";
}

TEST(HTMLDataTest, WholePageWritesHeadAndBodyOnTheirLines) {
  HTMLHtml page;
  // The head and the body each keep a line of their own even when not set, so an empty page has
  // two blank lines.
  EXPECT_EQ(toString(page), "<HTML>\n\n\n</HTML>");
  page.setHead(HTMLHead());
  HTMLBody body;
  body.add(HTMLString("", "x"));
  page.setBody(body);
  EXPECT_EQ(toString(page), "<HTML>\n<HEAD></HEAD>\n<BODY>\nx</BODY>\n</HTML>");
}

// A list object with one member of each kind: label is read as text, and link as an element that
// writes its own markup.
struct Entry : HTMLContainerObject {
  Entry(std::string key, std::string name)
      : HTMLContainerObject(std::move(key)), label(std::move(name)) {
    // The parameter key was moved from in the initializer list and hides the member function;
    // this->key() reads the stored value.
    link.add(HTMLString("", "<a>" + this->key() + "</a>"));
  }
  // Copies the whole Entry, label and link included, and passes ownership of the new object to the
  // caller.
  HTMLContainerObject* clone() const override { return new Entry(*this); }
  std::string label;
  HTMLData link;
};

TEST(HTMLDataTest, ContainerWritesSelectionEscapedTextAndElements) {
  // Single selection gives each row a radio button named "sel" with the object's key as its value.
  // The comparison is three-way, as for a table body.
  HTMLContainer list("L", "sel", HTMLContainer::single, 1,
                     [](const HTMLContainerObject& a, const HTMLContainerObject& b) {
                       return a.key().compare(b.key());
                     });
  // A text column is escaped when written, so the label "<script>" comes out as &lt;script&gt;,
  // while an element column writes its markup as it is. The alignment and no-wrap settings of a
  // column apply to its heading and its cells.
  list.addColumn(HTMLContainer::textMember, HTMLContainer::textOf(&Entry::label), "Name");
  list.addColumn(HTMLContainer::elementMember, HTMLContainer::elementOf(&Entry::link), "Link",
                 HTMLTableData::noVAlign, HTMLTableData::left, true);
  const Entry second("k2", "<script>");
  const Entry first("k1", "plain");
  // Added in the order k2, k1, so that k1 coming first in the output is the work of the
  // comparison.
  list.addObject(&second);
  list.addObject(&first);
  EXPECT_EQ(toString(list),
            "<TABLE>\n"
            "<TR>\n<TH></TH>\n<TH>\nName</TH>\n<TH ALIGN=\"LEFT\" NOWRAP>\nLink</TH></TR>\n"
            "<TR>\n<TD>\n<INPUT TYPE=\"RADIO\" NAME=\"sel\" VALUE=\"k1\"></TD>\n<TD>\nplain</TD>\n"
            "<TD ALIGN=\"LEFT\" NOWRAP>\n<a>k1</a></TD></TR>\n"
            "<TR>\n<TD>\n<INPUT TYPE=\"RADIO\" NAME=\"sel\" VALUE=\"k2\"></TD>\n"
            "<TD>\n&lt;script&gt;</TD>\n<TD ALIGN=\"LEFT\" NOWRAP>\n<a>k2</a></TD></TR>\n"
            "</TABLE>");

  HTMLContainer unnamed("U", "", HTMLContainer::multiple);
  unnamed.addColumn(HTMLContainer::emptyCell, {}, "x");
  unnamed.addObject(&first);
  // With a row to write, the selection input needs a name, and the empty one raises like any other
  // missing attribute.
  EXPECT_THROW(toString(unnamed), HTMLMandatoryFieldNotSet);
  HTMLContainer empty("E", "", HTMLContainer::multiple);
  EXPECT_EQ(toString(empty), "") << "no columns or rows: written as a plain node";
}

}  // namespace
