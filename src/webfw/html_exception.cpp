/*
 * Builds the HTML page that answers for an exception, along with a plain-text answer for failures
 * that get no such page. The exception's texts and locations become nested table elements from the
 * inside out: cells are filled, then added to rows, rows to tables, and the outer table to the
 * body. Output starts only when that tree is complete, header lines first and then the page.
 */
#include "html_exception.h"

#include "cgi_environment.h"
#include "html_data.h"

namespace {

HTMLTableData spacer(float width = 0.0f) {
  HTMLTableData cell("", false, 1, 1, HTMLTableData::noHAlign, HTMLTableData::noVAlign, false, "",
                     width);
  cell.add(HTMLString("", "&nbsp;"));
  return cell;
}

HTMLCharFormat boldText(const std::string& text) {
  HTMLCharFormat bold("", HTMLCharFormat::bold);
  bold.add(HTMLString("", text));
  return bold;
}

HTMLTableData textCell(const std::string& text, HTMLTableData::HorizontalAlignment alignment,
                       bool noWrap = false, int columnSpan = 1) {
  HTMLTableData cell("", false, 1, columnSpan, alignment, HTMLTableData::noVAlign, noWrap);
  cell.add(HTMLString("", text));
  return cell;
}

}  // namespace

std::string HTMLException::shortFunctionName(const std::string& function) {
  const std::size_t open = function.find('(');
  if (open == std::string::npos) return function;
  // The length open + 1 keeps the "(", so "LDADoc::setTemplateFile(const IString&)" becomes
  // "LDADoc::setTemplateFile()".
  return function.substr(0, open + 1) + ")";
}

std::string HTMLException::shownFileName(const std::string& file) {
  std::string shown = file;
  for (char& c : shown) {
    // Separators are unified before the search below, so "..\src\a.cpp" is also found by "../" and
    // is shown as "src/a.cpp".
    if (c == '\\') c = '/';
  }
  if (const std::size_t up = shown.rfind("../"); up != std::string::npos) {
    shown = shown.substr(up + 3);
  }
  return shown;
}

HTMLTable HTMLException::locationTable() const {
  // The locations, oldest (the throw) first, each row indented one column further.
  const std::size_t count = exception_.locationCount();
  HTMLTable locations("", 0, 0, 6);
  HTMLTableRow headingRow;
  // The heading spans as many columns as there are locations, the width that indent and function
  // cell take together in each row below.
  HTMLTableData functionHeading("", false, 1, static_cast<int>(count));
  functionHeading.add(boldText("Function"));
  headingRow.add(functionHeading);
  headingRow.add(spacer(1.0f));
  HTMLTableData fileHeading;
  fileHeading.add(boldText("File"));
  headingRow.add(fileHeading);
  headingRow.add(spacer());
  HTMLTableData lineHeading("", false, 1, 1, HTMLTableData::right);
  lineHeading.add(boldText("Line"));
  headingRow.add(lineHeading);
  locations.addRow(headingRow);
  // Counts n down to 1 and uses n - 1, since an unsigned index could not go below zero to end the
  // loop; with no locations only the heading row remains. Every row fills count columns: with
  // three locations the spacers are 0, 1, 2 and the spans 3, 2, 1.
  for (std::size_t n = count; n > 0; --n) {
    const std::size_t i = n - 1;
    const IExceptionLocation& location = exception_.locationAtIndex(i);
    HTMLTableRow row;
    for (std::size_t s = 0; s < count - 1 - i; ++s) row.add(spacer());
    row.add(textCell(shortFunctionName(location.functionName), HTMLTableData::left, true,
                     static_cast<int>(i + 1)));
    row.add(spacer());
    row.add(textCell(shownFileName(location.fileName), HTMLTableData::left));
    row.add(spacer());
    row.add(textCell(std::to_string(location.lineNumber), HTMLTableData::right));
    locations.addRow(row);
  }
  return locations;
}

std::string HTMLException::messageText() const {
  if (exception_.textCount() == 0) return "Exception text is unavailable.\n";
  std::string texts;
  for (std::size_t i = 0; i < exception_.textCount(); ++i) {
    if (i > 0) texts += "\n<p>\n";
    std::string text = exception_.text(i);
    // Each text is escaped on its own, before joining, so that the "<p>" separators stay markup.
    texts += CGIEnvironment::dq_encode(text);
  }
  return texts;
}

void HTMLException::out(std::ostream& os) {
  // What went wrong comes first; the class, error id and locations are for whoever
  // reports the fault, folded away until asked for.
  HTMLTable outer("", 0, 0, 16);
  HTMLTableRow textRow;
  textRow.add(textCell(messageText(), HTMLTableData::noHAlign));
  outer.addRow(textRow);

  HTMLTable technical("", 0, 0, 16);
  HTMLTableRow titleRow;
  HTMLTableData titleCell("", false, 1, 1, HTMLTableData::noHAlign, HTMLTableData::noVAlign, true);
  HTMLHeading heading("", 2);
  HTMLTableRow idRow;
  HTMLTableRow locationRow;
  HTMLTableData locationCell("", false, 1, 1, HTMLTableData::left);
  HTMLTableRow detailsRow;
  HTMLTableData detailsCell;
  // Without details none of the elements declared above is filled or added, and the outer table
  // keeps its single text row.
  if (withDetails_) {
    heading.add(HTMLString("", std::string(exception_.name()) + " exception thrown on thread 1"));
    titleCell.add(heading);
    titleRow.add(titleCell);
    technical.addRow(titleRow);
    idRow.add(textCell("Error ID is " + std::to_string(exception_.errorId()),
                       HTMLTableData::noHAlign, true));
    technical.addRow(idRow);
    locationCell.add(locationTable());
    locationRow.add(locationCell);
    technical.addRow(locationRow);
    // The opening and closing tags are separate strings around the table, so these three additions
    // must stay together and in this order.
    detailsCell.add(HTMLString("", "<DETAILS>\n<SUMMARY>Technical details</SUMMARY>"));
    detailsCell.add(technical);
    detailsCell.add(HTMLString("", "</DETAILS>"));
    detailsRow.add(detailsCell);
    outer.addRow(detailsRow);
  }

  HTMLBody body;
  body.add(outer);
  HTMLHtml page;
  page.setBody(body);

  // The header constant already ends its last line, so the extra line end makes the empty line
  // that closes the HTTP header.
  os << "Content-type:text/html\nPragma: no-cache\nExpires: 0\n" << kPageSecurityHeader << '\n';
  page.out(os);
}

std::ostream& operator<<(std::ostream& os, HTMLException& page) {
  page.out(os);
  return os;
}

// A temporary cannot bind to the non-const reference above, and out is not const; this overload is
// what lets HTMLException(e) be written directly.
std::ostream& operator<<(std::ostream& os, HTMLException&& page) {
  page.out(os);
  return os;
}

void writeLastResortAnswer(std::ostream& os, const std::string& what) {
  os << "Content-type:text/plain\nX-Content-Type-Options: nosniff\n\ninternal error: " << what
     << '\n';
  // Flushed here so that the answer does not depend on the stream being flushed later.
  os.flush();
}
