// Page content as a tree of HTMLData nodes: a named node writes its begin text, its
// children in order and its end text. The template documents (html_doc.h) are nodes whose
// children are the named values a template places; the element classes here are the HTML
// elements pages build in code. Elements only write; nothing here parses HTML.
//
// Ownership: add() stores a clone of what it is given, so callers may add objects that
// live on their stack, or takes what it is given as a std::unique_ptr; a node deletes its
// children with itself.
//
// Escaping: every attribute value an element writes between double quotes is
// HTML-escaped (CGIEnvironment::dq_encode), and so is every text member a list container
// puts into a cell. HTMLString is the exception: it is markup and is written as it is, so
// data that reaches a page as an HTMLString must be escaped by its marker (DQ_ENCODE) or
// by the caller. Text from the request goes in as HTMLRequestText, which escapes itself.
//
// Failure: writing an element without a required attribute raises
// HTMLMandatoryFieldNotSet (webfw_exceptions.h) naming the attribute; what was written to
// the stream before stays there (a template document writes nothing until it is whole).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "value_base.h"

// ---- the node ------------------------------------------------------------------------

class HTMLData : public ValueBase {
 public:
  explicit HTMLData(std::string name = std::string());
  // Copies the name and a clone of every child, in order.
  HTMLData(const HTMLData& other);
  // Copies the name, then adds a clone of each of the other node's children with add():
  // children this node already has stay unless a same-named clone replaces them.
  HTMLData& operator=(const HTMLData& other);
  ~HTMLData() override;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

  // Adds child->clone() and returns that clone; the caller keeps child. A named clone
  // takes the place of a same-named child (which is deleted); otherwise it is appended.
  HTMLData* add(const HTMLData* child);
  HTMLData* add(const HTMLData& child) { return add(&child); }
  // Adds child itself, placed as above, and returns it: no copy of a large tree that the
  // caller is done with.
  HTMLData* add(std::unique_ptr<HTMLData> child);
  // Deletes every child.
  void removeAll();

  // The child of that token name, or nullptr (exact comparison).
  HTMLData* child(const std::string& name) const;
  const std::vector<std::unique_ptr<HTMLData>>& children() const { return children_; }

  virtual std::string beginString() const { return std::string(); }
  virtual std::string endString() const { return std::string(); }
  // A new copy of the dynamic type.
  virtual HTMLData* clone() const { return new HTMLData(*this); }
  // Begin text, a newline when there are children and the begin text is not empty, the
  // children separated by newlines, the end text.
  virtual void out(std::ostream& os);

  std::string asString() const override;
  std::string asDebugInfo() const override { return "HTMLData"; }

 protected:
  // Writes the children separated by newlines (no newline after the last).
  void outChildren(std::ostream& os);

 private:
  std::string name_;
  std::vector<std::unique_ptr<HTMLData>> children_;
  std::map<std::string, HTMLData*> byName_;
};

std::ostream& operator<<(std::ostream& os, HTMLData& data);

// The whole output of a node as a string.
std::string toString(HTMLData& data);

// ---- text -------------------------------------------------------------------------------

// Markup text, written unescaped.
class HTMLString : public HTMLData {
 public:
  explicit HTMLString(std::string name = std::string(), std::string text = std::string());
  // The strings joined by "+".
  HTMLString(std::string name, const std::vector<std::string>& texts);
  void setString(std::string text) { text_ = std::move(text); }
  void setString(const std::vector<std::string>& texts);
  const std::string& getString() const { return text_; }

  std::string beginString() const override { return text_; }
  HTMLData* clone() const override { return new HTMLString(*this); }
  std::string asDebugInfo() const override { return "HTMLString"; }

 private:
  std::string text_;
};

// Whether text is a relative path of this console as a browser reads it: no quote,
// blank, backslash or control character (a browser strips or rereads them), no leading
// "//" (another host), no scheme, and below "/ldap/" once resolved against the console's
// page "/ldap/cgi-bin/dirweb.exe" with its "." and ".." segments (also as "%2e") taken
// out. Relative ("dirweb.exe?...", "../readme/x") or absolute ("/ldap/...") paths pass.
bool isConsoleRelativeUrl(std::string_view text);
// Whether a page field of that name becomes a URL (a refresh target, a link, a frame
// source or a cancel target): "RefreshContent", "BuildnoTxt" and names ending in "URL".
bool isUrlField(std::string_view name);
// Whether a page field of that name is the delay of a refresh ("RefreshSeconds"): a
// refresh's content is the delay and then a URL, so the delay may hold digits only.
bool isRefreshDelayField(std::string_view name);
// Whether text may stand where the field lands: a URL field takes a relative path of
// this console, a refresh delay 1 to 9 digits, any other field any text.
bool isSafeFieldValue(std::string_view name, std::string_view text);

// Text that came from the request (a forwarded or substituted field). It is never markup:
// written as it stands it is HTML-escaped, and a template marker that encodes (ENCODE,
// DQ_ENCODE, ESC_ENCODE) applies its encoding to the plain text once (html_doc.h). Where
// it lands in a URL field or a refresh delay, only a value isSafeFieldValue takes is
// kept, and HTMLDoc's merge, the one place every substitution passes, checks it again
// where it is written, so a request cannot send the browser to another site.
class HTMLRequestText : public HTMLString {
 public:
  explicit HTMLRequestText(std::string name = std::string(), std::string text = std::string())
      : HTMLString(std::move(name), std::move(text)) {
    if (!isSafeFieldValue(HTMLData::name(), getString())) {
      setString(std::string());
      dropped_ = true;
    }
  }
  // Whether the request's value was dropped (the merge then writes the marker's default).
  bool dropped() const { return dropped_; }
  std::string beginString() const override;
  HTMLData* clone() const override { return new HTMLRequestText(*this); }
  std::string asDebugInfo() const override { return "HTMLRequestText"; }

 private:
  bool dropped_ = false;
};

// ---- forms ------------------------------------------------------------------------------

class HTMLInput : public HTMLData {
 public:
  enum Type { checkbox = 0, hidden, radio, reset, submit, text, image, password, range };
  enum ImageAlignment {
    noImageAlign = 0,
    imageLeft,
    imageRight,
    imageTop,
    imageMiddle,
    imageBottom
  };

  // Required when written: a field name (all but reset), a value (radio), the image
  // source (image), a non-zero minimum and maximum (range).
  HTMLInput(std::string name, Type type, std::string fieldName = std::string(),
            std::string value = std::string(), std::string imageSource = std::string(),
            int checked = 0, int size = 0, int maxLength = 0,
            ImageAlignment imageAlignment = noImageAlign, int minimum = 0, int maximum = 0);

  Type type() const { return type_; }
  const std::string& fieldName() const { return fieldName_; }
  const std::string& value() const { return value_; }
  void setValue(std::string value) { value_ = std::move(value); }
  bool checked() const { return checked_ != 0; }
  void setChecked(bool checked) { checked_ = checked ? 1 : 0; }

  std::string beginString() const override;
  HTMLData* clone() const override { return new HTMLInput(*this); }
  std::string asDebugInfo() const override { return "HTMLInput"; }

 private:
  Type type_;
  std::string fieldName_;
  std::string value_;
  std::string imageSource_;
  int checked_;
  int size_;
  int maxLength_;
  ImageAlignment imageAlignment_;
  int minimum_;
  int maximum_;
};

// A check box that pages may leave out: when not shown it writes "&nbsp".
class LDAOptionalHTMLCheckbox : public HTMLInput {
 public:
  LDAOptionalHTMLCheckbox(std::string name, std::string fieldName, std::string value, int checked,
                          bool shown);
  bool shown() const { return shown_; }

  std::string beginString() const override;
  HTMLData* clone() const override { return new LDAOptionalHTMLCheckbox(*this); }
  std::string asDebugInfo() const override { return "LDAOptionalHTMLCheckbox"; }

 private:
  bool shown_;
};

class HTMLForm : public HTMLData {
 public:
  // Requires an action. post != 0: METHOD="POST", else "GET".
  HTMLForm(std::string name, std::string action, int post = 1);
  std::string beginString() const override;
  std::string endString() const override { return "</FORM>"; }
  HTMLData* clone() const override { return new HTMLForm(*this); }
  std::string asDebugInfo() const override { return "HTMLForm"; }

 private:
  std::string action_;
  int post_;
};

class HTMLSelect : public HTMLData {
 public:
  // Requires a field name.
  HTMLSelect(std::string name, std::string fieldName, int size = 0, bool multiple = false);
  std::string beginString() const override;
  std::string endString() const override { return "</SELECT>"; }
  HTMLData* clone() const override { return new HTMLSelect(*this); }
  std::string asDebugInfo() const override { return "HTMLSelect"; }

 private:
  std::string fieldName_;
  int size_;
  bool multiple_;
};

// The option's shown text is its child (usually an HTMLString).
class HTMLOption : public HTMLData {
 public:
  explicit HTMLOption(std::string name, std::string value = std::string(), bool selected = false);
  std::string beginString() const override;
  std::string endString() const override { return "</OPTION>"; }
  HTMLData* clone() const override { return new HTMLOption(*this); }
  std::string asDebugInfo() const override { return "HTMLOption"; }

 private:
  std::string value_;
  bool selected_;
};

class HTMLTextArea : public HTMLData {
 public:
  // Requires a field name and non-zero rows and columns.
  HTMLTextArea(std::string name, std::string fieldName, int rows, int columns);
  std::string beginString() const override;
  std::string endString() const override { return "</TEXTAREA>"; }
  HTMLData* clone() const override { return new HTMLTextArea(*this); }
  std::string asDebugInfo() const override { return "HTMLTextArea"; }

 private:
  std::string fieldName_;
  int rows_;
  int columns_;
};

// ---- applets ----------------------------------------------------------------------------

// One applet parameter; its token name is the parameter's name.
class HTMLAppParam : public HTMLData {
 public:
  HTMLAppParam(std::string name, std::string value);
  const std::string& value() const { return value_; }
  std::string beginString() const override;
  HTMLData* clone() const override { return new HTMLAppParam(*this); }
  std::string asDebugInfo() const override { return "HTMLAppParam"; }

 private:
  std::string value_;
};

class HTMLApplet : public HTMLData {
 public:
  HTMLApplet(std::string name, std::string code, std::string codeBase = std::string(),
             unsigned height = 0, unsigned width = 0);
  // Adds (or replaces) the parameter of that name.
  void add(const std::string& parameter, const std::string& value);
  using HTMLData::add;

  std::string beginString() const override;
  std::string endString() const override { return "</applet>"; }
  HTMLData* clone() const override { return new HTMLApplet(*this); }
  std::string asDebugInfo() const override { return "HTMLApplet"; }

 private:
  std::string code_;
  std::string codeBase_;
  unsigned height_;
  unsigned width_;
};

// ---- tables -----------------------------------------------------------------------------

class HTMLTableBody;

class HTMLTableData : public HTMLData {
 public:
  enum HorizontalAlignment { noHAlign = 0, left, right, center };
  enum VerticalAlignment { noVAlign = 0, top, middle, bottom };

  // width: below 0.01 none; up to 1.0 a fraction of the available width; above 1.0 pixels.
  explicit HTMLTableData(std::string name = std::string(), bool header = false, int rowSpan = 1,
                         int columnSpan = 1, HorizontalAlignment horizontal = noHAlign,
                         VerticalAlignment vertical = noVAlign, bool noWrap = false,
                         std::string backgroundColor = std::string(), float width = 0.0f);

  std::string beginString() const override;
  std::string endString() const override { return header_ ? "</TH>" : "</TD>"; }
  HTMLData* clone() const override { return new HTMLTableData(*this); }
  std::string asDebugInfo() const override { return "HTMLTableData"; }

 private:
  bool header_;
  int rowSpan_;
  int columnSpan_;
  HorizontalAlignment horizontal_;
  VerticalAlignment vertical_;
  bool noWrap_;
  std::string backgroundColor_;
  float width_;
};

// The " WIDTH=..." attribute of a table or cell ("" below 0.01). The fraction is taken
// times 100 in float, as stored: 0.29 gives 29.
std::string widthAttribute(float width);

// A row; its cells are its children. A row added to a body points back to it, and then
// leaves out the body's hidden columns.
class HTMLTableRow : public HTMLData {
 public:
  explicit HTMLTableRow(std::string name = std::string(),
                        HTMLTableData::HorizontalAlignment horizontal = HTMLTableData::noHAlign,
                        HTMLTableData::VerticalAlignment vertical = HTMLTableData::noVAlign);
  HTMLTableRow(const HTMLTableRow& other);
  HTMLTableRow& operator=(const HTMLTableRow& other);

  const HTMLTableBody* body() const { return body_; }

  std::string beginString() const override;
  std::string endString() const override { return "</TR>"; }
  HTMLData* clone() const override { return new HTMLTableRow(*this); }
  void out(std::ostream& os) override;
  std::string asDebugInfo() const override { return "HTMLTableRow"; }

 private:
  friend class HTMLTableBody;
  HTMLTableData::HorizontalAlignment horizontal_;
  HTMLTableData::VerticalAlignment vertical_;
  const HTMLTableBody* body_ = nullptr;  // not owned
};

class HTMLTableBody : public HTMLData {
 public:
  // Negative, zero or positive, as a is before, beside or after b.
  using RowOrder = std::function<int(const HTMLTableRow& a, const HTMLTableRow& b)>;
  using RowFilter = std::function<bool(const HTMLTableRow& row)>;

  explicit HTMLTableBody(std::string name = std::string());
  HTMLTableBody(const HTMLTableBody& other);
  HTMLTableBody& operator=(const HTMLTableBody&) = delete;

  // Adds a copy of the row and returns it.
  HTMLTableRow* addRow(const HTMLTableRow& row);
  // The heading row is written first; it leaves out the hidden columns too.
  void setHeadingRow(const HTMLTableRow& row);
  void setSort(RowOrder order) { sort_ = std::move(order); }
  void setFilter(RowFilter filter) { filter_ = std::move(filter); }
  void hideColumn(int column) { hidden_.insert(column); }
  const std::set<int>& hiddenColumns() const { return hidden_; }

  HTMLData* clone() const override { return new HTMLTableBody(*this); }
  void out(std::ostream& os) override;
  std::string asDebugInfo() const override { return "HTMLTableBody"; }

 private:
  std::optional<HTMLTableRow> heading_;
  RowOrder sort_;
  RowFilter filter_;
  std::set<int> hidden_;
};

class HTMLTable : public HTMLData {
 public:
  explicit HTMLTable(std::string name = std::string(), int border = 0, int cellPadding = 0,
                     int cellSpacing = 1, float width = 0.0f,
                     std::string borderColor = std::string());

  HTMLTableBody& body() { return body_; }
  HTMLTableRow* addRow(const HTMLTableRow& row) { return body_.addRow(row); }

  std::string beginString() const override;
  std::string endString() const override { return "</TABLE>"; }
  HTMLData* clone() const override { return new HTMLTable(*this); }
  // Begin text, newline, the body, newline, end text; other children are not written.
  void out(std::ostream& os) override;
  std::string asDebugInfo() const override { return "HTMLTable"; }

 private:
  int border_;
  int cellPadding_;
  int cellSpacing_;
  float width_;
  std::string borderColor_;
  HTMLTableBody body_;
};

class HTMLTableCaption : public HTMLData {
 public:
  enum Alignment { noAlign = 0, top, bottom, left, right };
  explicit HTMLTableCaption(std::string name = std::string(), Alignment alignment = noAlign);
  std::string beginString() const override;
  std::string endString() const override { return "</CAPTION>"; }
  HTMLData* clone() const override { return new HTMLTableCaption(*this); }
  std::string asDebugInfo() const override { return "HTMLTableCaption"; }

 private:
  Alignment alignment_;
};

// ---- text structure ---------------------------------------------------------------------

class HTMLCharFormat : public HTMLData {
 public:
  enum Format { bold = 0, italic, strong, emphasis };
  explicit HTMLCharFormat(std::string name = std::string(), Format format = bold);
  std::string beginString() const override;
  std::string endString() const override;
  HTMLData* clone() const override { return new HTMLCharFormat(*this); }
  std::string asDebugInfo() const override { return "HTMLCharFormat"; }

 private:
  Format format_;
};

class HTMLHeading : public HTMLData {
 public:
  // level 0..5 writes H1..H6.
  explicit HTMLHeading(std::string name = std::string(), int level = 0, int centered = 0);
  std::string beginString() const override;
  std::string endString() const override;
  HTMLData* clone() const override { return new HTMLHeading(*this); }
  std::string asDebugInfo() const override { return "HTMLHeading"; }

 private:
  int level_;
  int centered_;
};

class HTMLParagraph : public HTMLData {
 public:
  explicit HTMLParagraph(std::string name = std::string(), int centered = 0);
  std::string beginString() const override;
  std::string endString() const override { return "</P>"; }
  HTMLData* clone() const override { return new HTMLParagraph(*this); }
  std::string asDebugInfo() const override { return "HTMLParagraph"; }

 private:
  int centered_;
};

class HTMLBreak : public HTMLData {
 public:
  enum Clear { none = 0, left, right, all };
  explicit HTMLBreak(std::string name = std::string(), Clear clear = none);
  std::string beginString() const override;
  HTMLData* clone() const override { return new HTMLBreak(*this); }
  std::string asDebugInfo() const override { return "HTMLBreak"; }

 private:
  Clear clear_;
};

class HTMLHead : public HTMLData {
 public:
  explicit HTMLHead(std::string name = std::string()) : HTMLData(std::move(name)) {}
  std::string beginString() const override { return "<HEAD>"; }
  std::string endString() const override { return "</HEAD>"; }
  HTMLData* clone() const override { return new HTMLHead(*this); }
  std::string asDebugInfo() const override { return "HTMLHead"; }
};

class HTMLBody : public HTMLData {
 public:
  explicit HTMLBody(std::string name = std::string(), std::string background = std::string());
  std::string beginString() const override;
  std::string endString() const override { return "</BODY>"; }
  HTMLData* clone() const override { return new HTMLBody(*this); }
  std::string asDebugInfo() const override { return "HTMLBody"; }

 private:
  std::string background_;
};

// A whole page: "<HTML>", the head when set, the body when set, "</HTML>", each on its
// own line. Other children are not written.
class HTMLHtml : public HTMLData {
 public:
  explicit HTMLHtml(std::string name = std::string());
  HTMLHtml(const HTMLHtml& other);
  HTMLHtml& operator=(const HTMLHtml&) = delete;

  void setHead(const HTMLHead& head) { head_ = std::make_unique<HTMLHead>(head); }
  void setBody(const HTMLBody& body) { body_ = std::make_unique<HTMLBody>(body); }

  std::string beginString() const override { return "<HTML>"; }
  std::string endString() const override { return "</HTML>"; }
  HTMLData* clone() const override { return new HTMLHtml(*this); }
  void out(std::ostream& os) override;
  std::string asDebugInfo() const override { return "HTMLHtml"; }

 private:
  std::unique_ptr<HTMLHead> head_;
  std::unique_ptr<HTMLBody> body_;
};

// ---- the list container -----------------------------------------------------------------

// One row of a list container: a key (the value of its selection input) and whatever
// members the container's columns show, added by subclasses.
class HTMLContainerObject : public ValueBase {
 public:
  explicit HTMLContainerObject(std::string key = std::string()) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  virtual HTMLContainerObject* clone() const { return new HTMLContainerObject(*this); }
  std::string asDebugInfo() const override { return "HTMLContainerObject"; }

 private:
  std::string key_;
};

// A list control: a table with one row per object and one cell per column, optionally a
// heading row and a first column of radio buttons or check boxes named by the field name.
class HTMLContainer : public HTMLData {
 public:
  enum SelectionType { noSelection = 0, single, multiple };
  enum ColumnType { textMember = 0, emptyCell, elementMember, elementMember2 };
  using ObjectOrder =
      std::function<int(const HTMLContainerObject& a, const HTMLContainerObject& b)>;

  // Which member of every row object a column shows: text for a text column (written
  // escaped), an element for an element column.
  struct Member {
    std::function<std::string(const HTMLContainerObject&)> text;
    std::function<const HTMLData*(const HTMLContainerObject&)> element;
  };
  // Binds a text member of the row objects' class T.
  template <class T>
  static Member textOf(std::string T::*member) {
    return Member{
        [member](const HTMLContainerObject& o) { return static_cast<const T&>(o).*member; },
        nullptr};
  }
  // Binds an element member (any HTMLData) of the row objects' class T.
  template <class T, class E>
  static Member elementOf(E T::*member) {
    return Member{nullptr, [member](const HTMLContainerObject& o) -> const HTMLData* {
                    return &(static_cast<const T&>(o).*member);
                  }};
  }

  HTMLContainer(std::string name, std::string fieldName, SelectionType selection = noSelection,
                int headings = 1, ObjectOrder order = nullptr, int border = 0, int cellPadding = 0,
                int cellSpacing = 1, float width = 0.0f, std::string borderColor = std::string());
  HTMLContainer(const HTMLContainer& other);
  HTMLContainer& operator=(const HTMLContainer&) = delete;

  void addColumn(ColumnType type, Member member, std::string heading,
                 HTMLTableData::VerticalAlignment vertical = HTMLTableData::noVAlign,
                 HTMLTableData::HorizontalAlignment horizontal = HTMLTableData::noHAlign,
                 bool noWrap = false, std::string backgroundColor = std::string());
  // Stores a copy (clone) of the object.
  void addObject(const HTMLContainerObject* object);

  HTMLData* clone() const override { return new HTMLContainer(*this); }
  // Raises HTMLMandatoryFieldNotSet for "name" when there is a selection column but no
  // field name.
  void out(std::ostream& os) override;
  std::string asDebugInfo() const override { return "HTMLContainer"; }

 private:
  struct Column {
    ColumnType type;
    Member member;
    std::string heading;
    HTMLTableData::VerticalAlignment vertical;
    HTMLTableData::HorizontalAlignment horizontal;
    bool noWrap;
    std::string backgroundColor;
  };

  std::string fieldName_;
  SelectionType selection_;
  int headings_;
  ObjectOrder order_;
  int border_;
  int cellPadding_;
  int cellSpacing_;
  float width_;
  std::string borderColor_;
  std::vector<Column> columns_;
  std::vector<std::unique_ptr<HTMLContainerObject>> objects_;
};
