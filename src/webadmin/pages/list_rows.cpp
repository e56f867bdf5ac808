/*
 * Builds a table whose columns read the members of ListRow, and fills it one row at a time.
 * makeTable fixes the columns and addRow supplies the rows, so the two must agree on the row type.
 * The type is private to this file, which keeps other row classes from being named here.
 */
#include "list_rows.h"

#include <algorithm>
#include <optional>

namespace {

class ListRow : public HTMLContainerObject {
 public:
  ListRow(const std::string& value, std::string note, bool removable, bool checked)
      : HTMLContainerObject(value), value_(value), note_(std::move(note)) {
    // A row that may not be removed keeps an empty box_, and its removal cell then has no element
    // to show.
    if (removable) box_.emplace("", HTMLInput::checkbox, "RemoveList", value, "", checked ? 1 : 0);
  }
  HTMLContainerObject* clone() const override { return new ListRow(*this); }
  std::string asDebugInfo() const override { return "ListRow"; }

  std::string value_;
  std::string note_;
  std::optional<HTMLInput> box_;
};

}  // namespace

namespace listrows {

HTMLContainer makeTable(const std::vector<std::string>& headings, bool withNote) {
  HTMLContainer table("Table", "name", HTMLContainer::noSelection, 1, nullptr, 1, 0, 1);
  table.addColumn(HTMLContainer::textMember, HTMLContainer::textOf<ListRow>(&ListRow::value_),
                  headings.at(0), HTMLTableData::noVAlign, HTMLTableData::left);
  // The removal heading follows the last text heading: index 2 with a note, 1 without. at() throws
  // when the list is too short.
  std::size_t next = 1;
  if (withNote) {
    table.addColumn(HTMLContainer::textMember, HTMLContainer::textOf<ListRow>(&ListRow::note_),
                    headings.at(next++), HTMLTableData::noVAlign, HTMLTableData::left);
  }
  // The cast is unchecked, so rows of this table must be ListRow objects, as addRow makes them.
  HTMLContainer::Member box{nullptr, [](const HTMLContainerObject& object) -> const HTMLData* {
                              const auto& row = static_cast<const ListRow&>(object);
                              return row.box_ ? &*row.box_ : nullptr;
                            }};
  table.addColumn(HTMLContainer::elementMember, box, headings.at(next), HTMLTableData::noVAlign,
                  HTMLTableData::center);
  return table;
}

void addRow(HTMLContainer& table, const std::string& value, const std::string& note,
            bool removable, bool checked) {
  const ListRow row(value, note, removable, checked);
  table.addObject(&row);
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace listrows
