// The list tables of the referral, schema include and suffix pages: a list container
// ("Table", field name "name", a heading row, border 1, cell padding 0, cell spacing 1)
// with a text column for the value, an optional text column for a note, and a column with
// the row's "RemoveList" check box. The container escapes the text cells and the check box
// its value, so both take the value as it stands.
#pragma once

#include <string>
#include <vector>

#include "html_data.h"

namespace listrows {

// The note of a row that needs none: a no-break space, written as it stands.
inline constexpr const char* kNoNote = "\u00a0";

// headings: value, [note,] removal.
HTMLContainer makeTable(const std::vector<std::string>& headings, bool withNote);
// A row keyed by the value; a removable row gets the check box, checked as asked.
void addRow(HTMLContainer& table, const std::string& value, const std::string& note,
            bool removable, bool checked);
bool contains(const std::vector<std::string>& values, const std::string& value);

}  // namespace listrows
