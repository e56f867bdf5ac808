/*
 * Builds HTML as a tree of elements and writes it to a stream. An element owns its children, and
 * out() writes the text of beginString(), then the children, then endString(); rows, tables, whole
 * pages and containers replace out() to choose or order what is written. Mandatory attributes are
 * tested only while writing, so an incomplete element can be built and throws later. A row points
 * back to its table body to learn the hidden columns, so whatever stores or copies a row has to
 * set that pointer again. Separate checks judge a field's value by the field's name.
 */
#include "html_data.h"

#include <algorithm>
#include <sstream>

#include "ascii_case.h"
#include "cgi_environment.h"
#include "webfw_exceptions.h"

namespace {

// ' WORD="value"', the value HTML-escaped.
std::string attribute(const char* word, std::string value) {
  // Only the value is escaped; the word goes out as it stands, so callers pass fixed attribute
  // names. The leading blank lets callers append attributes one after another without separators.
  return std::string(" ") + word + "=\"" + CGIEnvironment::dq_encode(value) + "\"";
}

std::string attribute(const char* word, int value) {
  return std::string(" ") + word + "=\"" + std::to_string(value) + "\"";
}

// Callers rely on this never returning: they go straight on to use the value they have just
// tested, for instance as an array index.
[[noreturn]] void missing(const char* attribute, const std::string& tokenName,
                          const char* function) {
  LDA_THROW(HTMLMandatoryFieldNotSet(attribute, tokenName), function);
}

// A null result means that no alignment was chosen, and alignments() then leaves the attribute
// out.
const char* horizontalWord(HTMLTableData::HorizontalAlignment alignment) {
  switch (alignment) {
    case HTMLTableData::left:
      return "LEFT";
    case HTMLTableData::right:
      return "RIGHT";
    case HTMLTableData::center:
      return "CENTER";
    default:
      return nullptr;
  }
}

const char* verticalWord(HTMLTableData::VerticalAlignment alignment) {
  switch (alignment) {
    case HTMLTableData::top:
      return "TOP";
    case HTMLTableData::middle:
      return "MIDDLE";
    case HTMLTableData::bottom:
      return "BOTTOM";
    default:
      return nullptr;
  }
}

// Shared by cells and rows. Right and top give ALIGN="RIGHT" VALIGN="TOP", each with a leading
// blank; with neither chosen the result is empty and the tag stays bare.
std::string alignments(HTMLTableData::HorizontalAlignment horizontal,
                       HTMLTableData::VerticalAlignment vertical) {
  std::string text;
  if (const char* word = horizontalWord(horizontal)) text += attribute("ALIGN", word);
  if (const char* word = verticalWord(vertical)) text += attribute("VALIGN", word);
  return text;
}

}  // namespace

// ---- HTMLData ---------------------------------------------------------------------------

HTMLData::HTMLData(std::string name) : name_(std::move(name)) {}

// The children are cloned one by one through add(), which also fills byName_ with pointers to the
// new children. Copying the map itself would leave this object pointing into the other one.
HTMLData::HTMLData(const HTMLData& other) : ValueBase(other), name_(other.name_) {
  for (const auto& child : other.children_) add(child.get());
}

HTMLData& HTMLData::operator=(const HTMLData& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  for (const auto& child : other.children_) add(child.get());
  return *this;
}

HTMLData::~HTMLData() = default;

// The caller keeps its object, which must not be null; the tree gets a clone. The returned pointer
// is the clone, so later changes have to go through it.
HTMLData* HTMLData::add(const HTMLData* child) {
  return add(std::unique_ptr<HTMLData>(child->clone()));
}

// Takes ownership. A named child replaces an earlier one of the same name at the same place:
// adding a, b and a again leaves the new a before b. Unnamed children are always appended. The
// returned pointer stays good while the vector grows, because the children live on the heap, but
// it ends when the child is replaced or removed.
HTMLData* HTMLData::add(std::unique_ptr<HTMLData> copy) {
  HTMLData* added = copy.get();
  const std::string& key = copy->name();
  if (!key.empty()) {
    if (auto it = byName_.find(key); it != byName_.end()) {
      // The map gives the old child's address but not its position, so the position is searched
      // for. This must come before the map entry is overwritten, as the search compares with the
      // old pointer.
      auto place = std::find_if(children_.begin(), children_.end(),
                                [&](const auto& c) { return c.get() == it->second; });
      *place = std::move(copy);  // deletes the old child
      it->second = added;
      return added;
    }
    byName_[key] = added;
  }
  children_.push_back(std::move(copy));
  return added;
}

// Both containers go together, since byName_ holds bare pointers to what children_ owns. Pointers
// returned by earlier add() calls end here too.
void HTMLData::removeAll() {
  byName_.clear();
  children_.clear();
}

// Looks at direct children only. Unnamed children are never entered in the map, so an empty name
// finds nothing.
HTMLData* HTMLData::child(const std::string& name) const {
  auto it = byName_.find(name);
  return it != byName_.end() ? it->second : nullptr;
}

void HTMLData::outChildren(std::ostream& os) {
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (i > 0) os << '\n';
    children_[i]->out(os);
  }
}

// The start text is built before anything is written, so a missing attribute throws without
// leaving half a tag in the stream. A line end follows it only when there are children and the
// start text is not empty; the end text follows the last child directly.
void HTMLData::out(std::ostream& os) {
  const std::string begin = beginString();
  os << begin;
  if (!children_.empty() && !begin.empty()) os << '\n';
  outChildren(os);
  os << endString();
}

std::string HTMLData::asString() const { return asDebugInfo() + "(" + name_ + ")"; }

std::ostream& operator<<(std::ostream& os, HTMLData& data) {
  data.out(os);
  return os;
}

std::string toString(HTMLData& data) {
  std::ostringstream text;
  data.out(text);
  return text.str();
}

// ---- HTMLString -------------------------------------------------------------------------

HTMLString::HTMLString(std::string name, std::string text)
    : HTMLData(std::move(name)), text_(std::move(text)) {}

HTMLString::HTMLString(std::string name, const std::vector<std::string>& texts)
    : HTMLData(std::move(name)) {
  setString(texts);
}

namespace {

// The console's pages are all answered at this address; a relative path is resolved
// against it as a browser resolves it.
constexpr std::string_view kConsolePage = "/ldap/cgi-bin/dirweb.exe";

// A path segment a browser takes for "." or ".." ("%2e" counts as a dot).
int dotSegment(std::string_view segment) {
  // The result is the number of dots the segment stands for, 0 for an ordinary segment. Case is
  // ignored so that %2E counts like %2e.
  if (segment == "." || lda::equals_ignoring_case(segment, "%2e")) return 1;
  for (std::string_view two : {"..", ".%2e", "%2e.", "%2e%2e"})
    if (lda::equals_ignoring_case(segment, two)) return 2;
  return 0;
}

// The path a browser requests for a relative reference's path part on a console page,
// its dot segments removed.
std::string resolvedPath(std::string_view path) {
  // Keeps the folder with its final slash, "/ldap/cgi-bin/". A path that starts with a slash
  // replaces the folder instead of being appended, so the joined text starts with a slash either
  // way and dropping its first character below is within range.
  std::string joined(kConsolePage.substr(0, kConsolePage.rfind('/') + 1));
  if (!path.empty() && path[0] == '/') joined.clear();
  joined += path;
  // These views point into the joined string, which must stay unchanged until the result has been
  // put together.
  std::vector<std::string_view> kept;
  std::string_view rest = std::string_view(joined).substr(1);
  bool last = false;
  while (!last) {
    const std::size_t slash = rest.find('/');
    last = slash == std::string_view::npos;
    const std::string_view segment = rest.substr(0, slash);
    const int dots = dotSegment(segment);
    // At the root there is nothing left to drop, and a further ".." is ignored. "../x.html"
    // becomes /ldap/x.html, while "../../x.html" becomes /x.html and so leaves the console's
    // folder.
    if (dots == 2 && !kept.empty()) kept.pop_back();
    if (dots == 0) kept.push_back(segment);
    if (dots != 0 && last) kept.push_back("");  // "a/.." names the folder a/
    if (!last) rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  return out.empty() ? "/" : out;
}

}  // namespace

// True only for a reference that stays on the same host and, once resolved, under /ldap. The order
// matters: characters a browser would rewrite are refused first, so the later tests see the text
// as the browser will. An empty text is accepted.
bool isConsoleRelativeUrl(std::string_view text) {
  if (text.empty()) return true;
  // A browser strips blanks and controls around a URL, drops tabs and line ends inside
  // it, reads a backslash as a slash, and its refresh parser strips a leading quote.
  for (char c : text) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and would be
    // refused as if they were control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '"' || c == '\'' || c == '`')
      return false;
  }
  // "//host" names another host; a scheme is whatever stands before a ":" that comes
  // before any "/", "?" or "#".
  if (text.substr(0, 2) == "//") return false;
  const std::size_t end = text.find_first_of("?#");
  const std::size_t colon = text.find(':');
  // When no "/", "?" or "#" is present the search gives npos, so a lone colon counts as ending a
  // scheme. "mailto:x" is refused, while "a/b:c" and "?t=10:30" pass this test because their colon
  // comes later.
  if (colon != std::string_view::npos && colon < text.find_first_of("/?#")) return false;
  // Only the part before the query or fragment is resolved; dots after "?" or "#" do not change
  // the folder.
  const std::string path = resolvedPath(text.substr(0, end));
  // The slash after "/ldap" is part of the comparison so that a sibling such as "/ldapx" does not
  // match; the bare folder name is therefore tested separately.
  return path.substr(0, 6) == "/ldap/" || path == "/ldap";
}

// Two names are matched whole, others by their ending, with case significant. The length test
// comes first because size() - 3 would wrap round for a shorter name.
bool isUrlField(std::string_view name) {
  if (name == "RefreshContent" || name == "BuildnoTxt") return true;
  return name.size() >= 3 && name.substr(name.size() - 3) == "URL";
}

bool isRefreshDelayField(std::string_view name) { return name == "RefreshSeconds"; }

// The field's name picks the rule, and a name that matches neither kind accepts any text. A delay
// is one to nine digits, so at most 999999999, which fits a 32-bit integer; a sign, a blank or a
// ";" makes it fail.
bool isSafeFieldValue(std::string_view name, std::string_view text) {
  if (isUrlField(name)) return isConsoleRelativeUrl(text);
  if (isRefreshDelayField(name)) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return true;
}

// Escaping happens on output and works on a local copy, so the stored text stays as it was given.
std::string HTMLRequestText::beginString() const {
  std::string text = getString();
  return CGIEnvironment::dq_encode(text);
}

// Replaces the old text. The separator goes by position, not by content: "a", "" and "b" give
// "a++b", and an empty list gives an empty text.
void HTMLString::setString(const std::vector<std::string>& texts) {
  text_.clear();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text_ += '+';
    text_ += texts[i];
  }
}

// ---- forms ------------------------------------------------------------------------------

HTMLInput::HTMLInput(std::string name, Type type, std::string fieldName, std::string value,
                     std::string imageSource, int checked, int size, int maxLength,
                     ImageAlignment imageAlignment, int minimum, int maximum)
    : HTMLData(std::move(name)),
      type_(type),
      fieldName_(std::move(fieldName)),
      value_(std::move(value)),
      imageSource_(std::move(imageSource)),
      checked_(checked),
      size_(size),
      maxLength_(maxLength),
      imageAlignment_(imageAlignment),
      minimum_(minimum),
      maximum_(maximum) {}

std::string HTMLInput::beginString() const {
  static const char* const function = "HTMLInput::beginString() const";
  // Indexed by the type, so the words must stay in the order of the enumeration. The range test
  // below has to run before the lookup.
  static const char* const words[] = {"CHECKBOX", "HIDDEN", "RADIO",    "RESET", "SUBMIT",
                                      "TEXT",     "IMAGE",  "PASSWORD", "RANGE"};
  if (type_ < checkbox || type_ > range) missing("type", name(), function);
  // A reset button sends no value, so it alone may lack a field name, and the name is not written
  // for it either.
  if (type_ != reset && fieldName_.empty()) missing("name", name(), function);
  std::string tag = std::string("<INPUT") + attribute("TYPE", words[type_]);
  if (type_ != reset) tag += attribute("NAME", fieldName_);
  const std::string optionalValue = value_.empty() ? "" : attribute("VALUE", value_);
  // 0 means not set for both numbers. Only the text and password types write them.
  const std::string sizes = (size_ != 0 ? attribute("SIZE", size_) : "") +
                            (maxLength_ != 0 ? attribute("MAXLENGTH", maxLength_) : "");
  switch (type_) {
    case checkbox:
      tag += optionalValue + (checked_ ? " CHECKED" : "");
      break;
    case radio:
      // A radio button must have a value, since that is what tells the buttons of a group apart; a
      // checkbox may go without.
      if (value_.empty()) missing("value", name(), function);
      tag += optionalValue + (checked_ ? " CHECKED" : "");
      break;
    case hidden:
    case reset:
    case submit:
      tag += optionalValue;
      break;
    case HTMLInput::text:
    case password:
      tag += optionalValue + sizes;
      break;
    case image: {
      if (imageSource_.empty()) missing("src", name(), function);
      tag += attribute("SRC", imageSource_);
      static const char* const aligns[] = {nullptr, "LEFT", "RIGHT", "TOP", "MIDDLE", "BOTTOM"};
      // Entry 0 of the table is null and must not reach attribute(), which would build a string
      // from it. The two bounds keep out that entry and anything past the end.
      if (imageAlignment_ > noImageAlign && imageAlignment_ <= imageBottom) {
        tag += attribute("ALIGN", aligns[imageAlignment_]);
      }
      break;
    }
    case range:
      // 0 counts as not set for either limit, so a range from 1 to 10 is written but one that
      // starts at 0 throws.
      if (minimum_ == 0) missing("minimum", name(), function);
      if (maximum_ == 0) missing("maximum", name(), function);
      tag += attribute("MIN", minimum_) + attribute("MAX", maximum_) + optionalValue;
      break;
  }
  return tag + ">";
}

LDAOptionalHTMLCheckbox::LDAOptionalHTMLCheckbox(std::string name, std::string fieldName,
                                                 std::string value, int checked, bool shown)
    : HTMLInput(std::move(name), checkbox, std::move(fieldName), std::move(value), "", checked),
      shown_(shown) {}

// When not shown, a blank entity takes the checkbox's place, so an enclosing cell still has
// content. The mandatory field name is then not tested.
std::string LDAOptionalHTMLCheckbox::beginString() const {
  return shown_ ? HTMLInput::beginString() : "&nbsp";
}

HTMLForm::HTMLForm(std::string name, std::string action, int post)
    : HTMLData(std::move(name)), action_(std::move(action)), post_(post) {}

std::string HTMLForm::beginString() const {
  if (action_.empty()) missing("action", name(), "HTMLForm::beginString() const");
  return "<FORM" + attribute("ACTION", action_) + attribute("METHOD", post_ ? "POST" : "GET") + ">";
}

HTMLSelect::HTMLSelect(std::string name, std::string fieldName, int size, bool multiple)
    : HTMLData(std::move(name)),
      fieldName_(std::move(fieldName)),
      size_(size),
      multiple_(multiple) {}

// The field name is required because the browser sends the choice under it. A size of 0 leaves the
// attribute out and the browser decides.
std::string HTMLSelect::beginString() const {
  if (fieldName_.empty()) missing("name", name(), "HTMLSelect::beginString() const");
  return "<SELECT" + attribute("NAME", fieldName_) + (multiple_ ? " MULTIPLE" : "") +
         (size_ != 0 ? attribute("SIZE", size_) : "") + ">";
}

HTMLOption::HTMLOption(std::string name, std::string value, bool selected)
    : HTMLData(std::move(name)), value_(std::move(value)), selected_(selected) {}

// With no VALUE attribute the browser sends the option's own text, so an empty value cannot be
// told from one that was never set.
std::string HTMLOption::beginString() const {
  return std::string("<OPTION") + (selected_ ? " SELECTED" : "") +
         (value_.empty() ? "" : attribute("VALUE", value_)) + ">";
}

HTMLTextArea::HTMLTextArea(std::string name, std::string fieldName, int rows, int columns)
    : HTMLData(std::move(name)), fieldName_(std::move(fieldName)), rows_(rows), columns_(columns) {}

// Rows and columns have no default here: 0 in either throws, like an empty field name.
std::string HTMLTextArea::beginString() const {
  static const char* const function = "HTMLTextArea::beginString() const";
  if (fieldName_.empty()) missing("name", name(), function);
  if (rows_ == 0) missing("rows", name(), function);
  if (columns_ == 0) missing("columns", name(), function);
  return "<TEXTAREA" + attribute("NAME", fieldName_) + attribute("ROWS", rows_) +
         attribute("COLS", columns_) + ">";
}

// ---- applets ----------------------------------------------------------------------------

HTMLAppParam::HTMLAppParam(std::string name, std::string value)
    : HTMLData(std::move(name)), value_(std::move(value)) {}

// The element's own name doubles as the parameter name, which is also its key among the applet's
// children.
std::string HTMLAppParam::beginString() const {
  return "<param" + attribute("name", name()) + attribute("value", value_) + ">";
}

HTMLApplet::HTMLApplet(std::string name, std::string code, std::string codeBase, unsigned height,
                       unsigned width)
    : HTMLData(std::move(name)),
      code_(std::move(code)),
      codeBase_(std::move(codeBase)),
      height_(height),
      width_(width) {}

// Giving a parameter again replaces its value at its old place, because the base class matches
// children by name. The local object may go out of scope, as the base stores a clone.
void HTMLApplet::add(const std::string& parameter, const std::string& value) {
  const HTMLAppParam param(parameter, value);
  HTMLData::add(&param);
}

std::string HTMLApplet::beginString() const {
  std::string text = "<applet";
  if (!code_.empty()) text += attribute("code", code_);
  if (!codeBase_.empty()) text += attribute("codebase", codeBase_);
  if (height_ != 0) text += " height=" + std::to_string(height_);
  if (width_ != 0) text += " width=" + std::to_string(width_);
  return text + ">";
}

// ---- tables -----------------------------------------------------------------------------

std::string widthAttribute(float width) {
  // One number carries two units: from 0.01 to 1 it is a share of the available width, above 1 it
  // is pixels. 0.5 gives 50%, 1 gives 100% and 640.7 gives 640; smaller or negative values write
  // nothing.
  if (width < 0.01f) return std::string();
  if (width <= 1.0f) {
    // In float, as the width is stored: in double 0.29 would give 28.
    const float percent = width * 100.0f;
    return " WIDTH=" + std::to_string(static_cast<int>(percent)) + "%";
  }
  return " WIDTH=" + std::to_string(static_cast<long long>(width));
}

HTMLTableData::HTMLTableData(std::string name, bool header, int rowSpan, int columnSpan,
                             HorizontalAlignment horizontal, VerticalAlignment vertical,
                             bool noWrap, std::string backgroundColor, float width)
    : HTMLData(std::move(name)),
      header_(header),
      rowSpan_(rowSpan),
      columnSpan_(columnSpan),
      horizontal_(horizontal),
      vertical_(vertical),
      noWrap_(noWrap),
      backgroundColor_(std::move(backgroundColor)),
      width_(width) {}

// A span of 1 is what HTML assumes anyway, so only other values are written.
std::string HTMLTableData::beginString() const {
  std::string text = header_ ? "<TH" : "<TD";
  if (rowSpan_ != 1) text += attribute("ROWSPAN", rowSpan_);
  if (columnSpan_ != 1) text += attribute("COLSPAN", columnSpan_);
  text += alignments(horizontal_, vertical_);
  if (noWrap_) text += " NOWRAP";
  if (!backgroundColor_.empty()) text += attribute("BGCOLOR", backgroundColor_);
  return text + widthAttribute(width_) + ">";
}

HTMLTableRow::HTMLTableRow(std::string name, HTMLTableData::HorizontalAlignment horizontal,
                           HTMLTableData::VerticalAlignment vertical)
    : HTMLData(std::move(name)), horizontal_(horizontal), vertical_(vertical) {}

// A copy belongs to no body until it is added to one.
HTMLTableRow::HTMLTableRow(const HTMLTableRow& other)
    : HTMLData(other), horizontal_(other.horizontal_), vertical_(other.vertical_) {}

HTMLTableRow& HTMLTableRow::operator=(const HTMLTableRow& other) {
  if (this == &other) return *this;
  // The base assignment adds the other row's children to those already here, so the old cells must
  // go first. The pointer to the body is left alone: the row stays in its own table and takes over
  // only content and alignment.
  removeAll();
  HTMLData::operator=(other);
  horizontal_ = other.horizontal_;
  vertical_ = other.vertical_;
  return *this;
}

std::string HTMLTableRow::beginString() const {
  return "<TR" + alignments(horizontal_, vertical_) + ">";
}

// Hidden columns belong to the body, so a row outside a body, or in one that hides nothing, is
// written the ordinary way. Otherwise cells are skipped by their position, counted from 0, and
// stay in the row.
void HTMLTableRow::out(std::ostream& os) {
  if (body_ == nullptr || body_->hiddenColumns().empty() || children().empty()) {
    HTMLData::out(os);
    return;
  }
  const std::string begin = beginString();
  const std::string end = endString();
  os << begin;
  if (!begin.empty()) os << '\n';
  const auto& cells = children();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (body_->hiddenColumns().count(static_cast<int>(i)) != 0) continue;
    cells[i]->out(os);
    if (i + 1 < cells.size()) os << '\n';
  }
  if (!end.empty()) os << '\n';
  os << end;
}

HTMLTableBody::HTMLTableBody(std::string name) : HTMLData(std::move(name)) {}

// Copied rows start without a body, so the copy must claim them and its heading. Otherwise they
// would ignore the hidden columns copied along with them.
HTMLTableBody::HTMLTableBody(const HTMLTableBody& other)
    : HTMLData(other),
      heading_(other.heading_),
      sort_(other.sort_),
      filter_(other.filter_),
      hidden_(other.hidden_) {
  for (const auto& row : children()) {
    if (auto* r = dynamic_cast<HTMLTableRow*>(row.get())) r->body_ = this;
  }
  if (heading_) heading_->body_ = this;
}

// Returns the stored copy, which a caller can go on filling; changes to the row passed in have no
// effect. The body pointer is set on the copy because copying does not carry it over.
HTMLTableRow* HTMLTableBody::addRow(const HTMLTableRow& row) {
  auto* added = static_cast<HTMLTableRow*>(add(&row));
  added->body_ = this;
  return added;
}

// Replaces any earlier heading. It is kept apart from the children, so filtering and sorting do
// not touch it, but it needs the body pointer to hide the same columns.
void HTMLTableBody::setHeadingRow(const HTMLTableRow& row) {
  heading_.emplace(row);
  heading_->body_ = this;
}

void HTMLTableBody::out(std::ostream& os) {
  if (heading_) {
    heading_->out(os);
    os << '\n';
  }
  // Filtering and sorting work on this list of pointers, so the stored rows keep their order and a
  // changed filter can bring rows back on the next call. Children that are not rows pass the
  // filter.
  std::vector<HTMLData*> rows;
  for (const auto& child : children()) {
    auto* row = dynamic_cast<HTMLTableRow*>(child.get());
    if (row != nullptr && filter_ && !filter_(*row)) continue;
    rows.push_back(child.get());
  }
  if (sort_) {
    std::stable_sort(rows.begin(), rows.end(), [this](HTMLData* a, HTMLData* b) {
      auto* ra = dynamic_cast<HTMLTableRow*>(a);
      auto* rb = dynamic_cast<HTMLTableRow*>(b);
      // The sort function compares in three ways: a negative result puts the first row ahead. Rows
      // that compare equal stay in the order they were added.
      return ra != nullptr && rb != nullptr && sort_(*ra, *rb) < 0;
    });
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) os << '\n';
    rows[i]->out(os);
  }
}

HTMLTable::HTMLTable(std::string name, int border, int cellPadding, int cellSpacing, float width,
                     std::string borderColor)
    : HTMLData(std::move(name)),
      border_(border),
      cellPadding_(cellPadding),
      cellSpacing_(cellSpacing),
      width_(width),
      borderColor_(std::move(borderColor)) {}

// The border colour is written only together with a border. For the spacing 1 is the value left
// out, so 0 is written explicitly, while a padding of 0 is omitted.
std::string HTMLTable::beginString() const {
  std::string text = "<TABLE";
  if (border_ != 0) {
    text += attribute("BORDER", border_);
    if (!borderColor_.empty()) text += attribute("BORDERCOLOR", borderColor_);
  }
  if (cellPadding_ != 0) text += attribute("CELLPADDING", cellPadding_);
  if (cellSpacing_ != 1) text += attribute("CELLSPACING", cellSpacing_);
  return text + widthAttribute(width_) + ">";
}

// The rows are held in the body member, so that is what gets written here, not the table's own
// list of children.
void HTMLTable::out(std::ostream& os) {
  os << beginString() << '\n';
  body_.out(os);
  os << '\n' << endString();
}

HTMLTableCaption::HTMLTableCaption(std::string name, Alignment alignment)
    : HTMLData(std::move(name)), alignment_(alignment) {}

std::string HTMLTableCaption::beginString() const {
  static const char* const words[] = {nullptr, "TOP", "BOTTOM", "LEFT", "RIGHT"};
  std::string text = "<CAPTION";
  // The first word is null because no alignment is the first value; the bounds keep it from being
  // used.
  if (alignment_ > noAlign && alignment_ <= right) text += attribute("ALIGN", words[alignment_]);
  return text + ">";
}

// ---- text structure ---------------------------------------------------------------------

namespace {
// Indexed by the format, so the order must match the enumeration. Start and end tag both fall back
// to entry 0 for a value outside it, which keeps the pair matching.
const char* const kFormatWords[] = {"B", "I", "STRONG", "EM"};
}

HTMLCharFormat::HTMLCharFormat(std::string name, Format format)
    : HTMLData(std::move(name)), format_(format) {}

std::string HTMLCharFormat::beginString() const {
  return std::string("<") + kFormatWords[format_ >= bold && format_ <= emphasis ? format_ : 0] +
         ">";
}

std::string HTMLCharFormat::endString() const {
  return std::string("</") + kFormatWords[format_ >= bold && format_ <= emphasis ? format_ : 0] +
         ">";
}

// Levels count from 0 while the tags count from 1: level 2 gives H3. Clamping keeps the tag
// between H1 and H6, so 9 gives H6 and a negative level H1.
HTMLHeading::HTMLHeading(std::string name, int level, int centered)
    : HTMLData(std::move(name)), level_(std::clamp(level, 0, 5)), centered_(centered) {}

std::string HTMLHeading::beginString() const {
  return "<H" + std::to_string(level_ + 1) + (centered_ == 1 ? attribute("ALIGN", "CENTER") : "") +
         ">";
}

std::string HTMLHeading::endString() const { return "</H" + std::to_string(level_ + 1) + ">"; }

HTMLParagraph::HTMLParagraph(std::string name, int centered)
    : HTMLData(std::move(name)), centered_(centered) {}

// Centring is asked for by exactly 1; other non-zero values leave the paragraph as it is.
std::string HTMLParagraph::beginString() const {
  return std::string("<P") + (centered_ == 1 ? attribute("ALIGN", "CENTER") : "") + ">";
}

HTMLBreak::HTMLBreak(std::string name, Clear clear) : HTMLData(std::move(name)), clear_(clear) {}

std::string HTMLBreak::beginString() const {
  static const char* const words[] = {nullptr, "LEFT", "RIGHT", "ALL"};
  std::string text = "<BR";
  if (clear_ > none && clear_ <= all) text += attribute("CLEAR", words[clear_]);
  return text + ">";
}

HTMLBody::HTMLBody(std::string name, std::string background)
    : HTMLData(std::move(name)), background_(std::move(background)) {}

std::string HTMLBody::beginString() const {
  return "<BODY" + (background_.empty() ? "" : attribute("BACKGROUND", background_)) + ">";
}

HTMLHtml::HTMLHtml(std::string name) : HTMLData(std::move(name)) {}

// Head and body are held outside the list of children, so the base copy does not cover them. A
// part the other page lacks stays null here, and out() skips it.
HTMLHtml::HTMLHtml(const HTMLHtml& other) : HTMLData(other) {
  if (other.head_) head_ = std::make_unique<HTMLHead>(*other.head_);
  if (other.body_) body_ = std::make_unique<HTMLBody>(*other.body_);
}

void HTMLHtml::out(std::ostream& os) {
  os << beginString() << '\n';
  if (head_) head_->out(os);
  os << '\n';
  if (body_) body_->out(os);
  os << '\n' << endString();
}

// ---- HTMLContainer ----------------------------------------------------------------------

HTMLContainer::HTMLContainer(std::string name, std::string fieldName, SelectionType selection,
                             int headings, ObjectOrder order, int border, int cellPadding,
                             int cellSpacing, float width, std::string borderColor)
    : HTMLData(std::move(name)),
      fieldName_(std::move(fieldName)),
      selection_(selection),
      headings_(headings),
      order_(std::move(order)),
      border_(border),
      cellPadding_(cellPadding),
      cellSpacing_(cellSpacing),
      width_(width),
      borderColor_(std::move(borderColor)) {}

// The objects have a single owner and are cloned, while the column descriptions are plain values
// and can be copied as they are.
HTMLContainer::HTMLContainer(const HTMLContainer& other)
    : HTMLData(other),
      fieldName_(other.fieldName_),
      selection_(other.selection_),
      headings_(other.headings_),
      order_(other.order_),
      border_(other.border_),
      cellPadding_(other.cellPadding_),
      cellSpacing_(other.cellSpacing_),
      width_(other.width_),
      borderColor_(other.borderColor_),
      columns_(other.columns_) {
  for (const auto& object : other.objects_) objects_.emplace_back(object->clone());
}

// Columns appear in the order of these calls. The type decides which function of the member is
// asked for the cell's content, so the two must agree; otherwise out() leaves the cells of that
// column empty.
void HTMLContainer::addColumn(ColumnType type, Member member, std::string heading,
                              HTMLTableData::VerticalAlignment vertical,
                              HTMLTableData::HorizontalAlignment horizontal, bool noWrap,
                              std::string backgroundColor) {
  columns_.push_back(Column{type, std::move(member), std::move(heading), vertical, horizontal,
                            noWrap, std::move(backgroundColor)});
}

void HTMLContainer::addObject(const HTMLContainerObject* object) {
  objects_.emplace_back(object->clone());
}

// Builds a temporary table from the columns and objects and writes that. Without columns or
// without objects it writes its ordinary children instead, so an empty list can show a message and
// gets no heading row.
void HTMLContainer::out(std::ostream& os) {
  if (columns_.empty() || objects_.empty()) {
    HTMLData::out(os);
    return;
  }
  // Tested before anything is written. The inputs would also reject an empty name, but only after
  // part of the table was already in the stream.
  if (selection_ != noSelection && fieldName_.empty()) {
    missing("name", name(), "HTMLContainer::out(ostream&)");
  }
  if (order_) {
    // This reorders the stored objects themselves, so the order lasts beyond this call. Equal
    // objects keep their places.
    std::stable_sort(objects_.begin(), objects_.end(),
                     [this](const auto& a, const auto& b) { return order_(*a, *b) < 0; });
  }
  HTMLTable table("", border_, cellPadding_, cellSpacing_, width_, borderColor_);
  if (headings_ != 0) {
    HTMLTableRow heading;
    // An empty heading cell stands over the column of radio buttons or checkboxes; without it the
    // headings would sit one column too far left.
    if (selection_ != noSelection) heading.add(HTMLTableData("", true));
    for (const Column& column : columns_) {
      HTMLTableData cell("", true, 1, 1, column.horizontal, column.vertical, column.noWrap,
                         column.backgroundColor);
      cell.add(HTMLString("", column.heading));
      heading.add(cell);
    }
    table.addRow(heading);
  }
  // Each row is added empty and filled in place: its cells and their texts are handed
  // over, not copied (a long list would otherwise copy every cell twice).
  for (const auto& object : objects_) {
    // The pointer stays good while more rows are added, and since the rows have no name none
    // replaces another.
    HTMLTableRow* row = table.addRow(HTMLTableRow());
    if (selection_ != noSelection) {
      auto cell = std::make_unique<HTMLTableData>();
      // The inputs share one field name, so radio buttons form a single group, and the object's
      // key tells which row was chosen. With single selection an empty key throws when the table
      // is written.
      cell->add(std::make_unique<HTMLInput>(
          "", selection_ == single ? HTMLInput::radio : HTMLInput::checkbox, fieldName_,
          object->key()));
      row->add(std::move(cell));
    }
    for (const Column& column : columns_) {
      auto cell =
          std::make_unique<HTMLTableData>("", false, 1, 1, column.horizontal, column.vertical,
                                          column.noWrap, column.backgroundColor);
      if (column.type == textMember && column.member.text) {
        // The object's text is escaped here, so characters such as "&" show as themselves instead
        // of being read as HTML.
        std::string text = column.member.text(*object);
        cell->add(std::make_unique<HTMLString>("", std::move(CGIEnvironment::dq_encode(text))));
      } else if ((column.type == elementMember || column.type == elementMember2) &&
                 column.member.element) {
        // An element is cloned into the cell, so the object keeps its own; null leaves the cell
        // empty.
        if (const HTMLData* element = column.member.element(*object)) cell->add(element);
      }
      // The cell is added even when it has no content, because a missing one would shift the later
      // columns of this row to the left.
      row->add(std::move(cell));
    }
  }
  table.out(os);
}
