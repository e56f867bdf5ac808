// The entries of a store database as LDIF records (store_dump.h).
#include "store_dump.h"

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

namespace lda::store {

namespace {

const char* subject_type(int type) {
  return type == 2 ? "group" : type == 3 ? "role" : "access-id";
}

// Bit i selects the letter at position i: 5 with "rwsc" has bits 0 and 2 set and gives "rs".
std::string letters(int bits, const char* alphabet) {
  std::string out;
  for (int i = 0; alphabet[i] != '\0'; ++i)
    if (bits & (1 << i)) out += alphabet[i];
  return out;
}

// Copies the text, because SQLite's pointer lasts only until the next step or conversion; NULL
// becomes an empty string.
std::string column_text(sqlite3_stmt* st, int column) {
  const unsigned char* text = sqlite3_column_text(st, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// A stored line with exactly one line end: older loads stored member lines with theirs.
std::string ended_line(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line + "\n";
}

// Appends lines to each EID's text from a query whose first column is the EID.
void collect(StoreConnection& store, const std::string& sql, std::map<int64_t, std::string>& extra,
             std::string (*line)(sqlite3_stmt* st)) {
  // Lines are appended to what the EID already has, so the order of the collect calls is the order
  // of the values in the record.
  if (sql.empty()) return;
  SqliteStatement st = store.prepare(sql);
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    extra[sqlite3_column_int64(st.get(), 0)] += line(st.get());
}

// Asked before each optional table is queried, since SQLite cannot prepare a statement on a table
// that does not exist.
bool has_table(StoreConnection& store, const char* name) {
  return store.object_exists("table", name);
}

}  // namespace

void dump_entries(StoreConnection& store, int64_t after,
                  const std::function<void(int64_t eid, const std::string& record)>& emit) {
  const std::string above = " WHERE EID > " + std::to_string(after);
  // The extra lines for all EIDs above the limit are gathered in memory before the first entry is
  // read; the entries themselves are then passed on one by one.
  std::map<int64_t, std::string> extra;
  for (const char* table : {"MEMBER", "UNIQUEMEMBER"}) {
    if (has_table(store, table))
      collect(store, std::string("SELECT EID, LDIFLINE FROM ") + table + above + " ORDER BY rowid",
              extra, [](sqlite3_stmt* st) { return ended_line(column_text(st, 1)); });
  }
  if (has_table(store, "ACLPERM")) {
    // One aclEntry value per subject of an entry, its items in the order loaded.
    SqliteStatement st =
        store.prepare("SELECT EID, SUBJECTDN, SUBJECTTYPE, KIND, CLASS, PERMS FROM ACLPERM" +
                      above + " ORDER BY rowid");
    // Several rows build one value. For subject cn=a of type 3, a row of kind 1 with perms 1 and
    // then one of class normal with perms 5 give "aclEntry: role:cn=a:object:a:normal:rs".
    std::map<std::pair<int64_t, std::string>, std::string> values;
    // The map sorts by EID and subject; this list keeps the order in which the subjects first
    // appeared.
    std::vector<std::pair<int64_t, std::string>> order;
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      auto key = std::make_pair(sqlite3_column_int64(st.get(), 0), column_text(st.get(), 1));
      // The first row of a subject starts the value with its type and DN; later rows add just
      // their items.
      if (!values.count(key)) {
        order.push_back(key);
        values[key] = std::string(subject_type(sqlite3_column_int(st.get(), 2))) + ":" + key.second;
      }
      int kind = sqlite3_column_int(st.get(), 3);
      int perms = sqlite3_column_int(st.get(), 5);
      values[key] += kind == 1 ? ":object:" + letters(perms, "ad")
                               : ":" + column_text(st.get(), 4) + ":" + letters(perms, "rwsc");
    }
    // Runs after the member tables and before the propagation and owner tables, which places
    // aclEntry between them in the record.
    for (const auto& key : order) extra[key.first] += "aclEntry: " + values[key] + "\n";
  }
  if (has_table(store, "ACLPROP"))
    collect(store, "SELECT EID, ACLPROP FROM ACLPROP" + above, extra, [](sqlite3_stmt* st) {
      return std::string("aclPropagate: ") + (sqlite3_column_int(st, 1) ? "TRUE" : "FALSE") + "\n";
    });
  if (has_table(store, "ENTRYOWNER"))
    collect(store, "SELECT EID, OWNERDN, OWNERTYPE FROM ENTRYOWNER" + above + " ORDER BY rowid",
            extra, [](sqlite3_stmt* st) {
              return std::string("entryOwner: ") + subject_type(sqlite3_column_int(st, 2)) + ":" +
                     column_text(st, 1) + "\n";
            });
  if (has_table(store, "OWNERPROP"))
    collect(store, "SELECT EID, OWNERPROP FROM OWNERPROP" + above, extra, [](sqlite3_stmt* st) {
      return std::string("ownerPropagate: ") + (sqlite3_column_int(st, 1) ? "TRUE" : "FALSE") +
             "\n";
    });
  SqliteStatement entries =
      store.prepare("SELECT EID, ENTRYDATA, ENTRYBLOB FROM LDAP_ENTRY" + above + " ORDER BY EID");
  while (sqlite3_step(entries.get()) == SQLITE_ROW) {
    int64_t eid = sqlite3_column_int64(entries.get(), 0);
    std::string text = column_text(entries.get(), 1);
    // An entry whose text column is NULL or empty has its text in the large object.
    if (text.empty()) text = column_text(entries.get(), 2);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The stored text's own line ends were stripped above, so exactly one separates it from the
    // extra lines; an EID without extras adds an empty string.
    emit(eid, text + "\n" + extra[eid]);
    // Frees the lines as soon as they are passed on. Lines whose EID has no row in LDAP_ENTRY are
    // not emitted.
    extra.erase(eid);
  }
}

}  // namespace lda::store
