// storedump: writes the entries of a store database as LDIF, in EID order, on standard
// output.
//
//   storedump <database> [<user>]        (instance: QUARNINSTANCE; home: LDAPHOME)
//
// Each entry is its stored text (or large object), then its member values from the member
// tables, then its access-control and owner values rebuilt from the access-control tables
// in the form store_acl.h reads (aclEntry, aclPropagate, entryOwner, ownerPropagate), and an
// empty line. Reads only; exit 0, 1 for a usage error, 2 when the store cannot be read.
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "store_connection.h"

namespace {

using lda::store::SqliteStatement;
using lda::store::StoreConnection;

const char* subject_type(int type) {
  return type == 2 ? "group" : type == 3 ? "role" : "access-id";
}

std::string letters(int bits, const char* alphabet) {
  std::string out;
  for (int i = 0; alphabet[i] != '\0'; ++i)
    if (bits & (1 << i)) out += alphabet[i];
  return out;
}

std::string column_text(sqlite3_stmt* st, int column) {
  const unsigned char* text = sqlite3_column_text(st, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Appends lines to each EID's text from a query whose first column is the EID.
void collect(StoreConnection& store, const std::string& sql,
             std::map<int64_t, std::string>& extra,
             std::string (*line)(sqlite3_stmt* st)) {
  if (sql.empty()) return;
  SqliteStatement st = store.prepare(sql);
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    extra[sqlite3_column_int64(st.get(), 0)] += line(st.get());
}

bool has_table(StoreConnection& store, const char* name) {
  return store.object_exists("table", name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: storedump <database> [<user>]\n");
    return 1;
  }
  try {
    std::unique_ptr<StoreConnection> store = StoreConnection::open(
        lda::store::current_instance(), argv[1], argc == 3 ? argv[2] : argv[1]);
    std::map<int64_t, std::string> extra;
    for (const char* table : {"MEMBER", "UNIQUEMEMBER"}) {
      if (has_table(*store, table))
        collect(*store, std::string("SELECT EID, LDIFLINE FROM ") + table + " ORDER BY rowid",
                extra, [](sqlite3_stmt* st) { return column_text(st, 1) + "\n"; });
    }
    if (has_table(*store, "ACLPERM")) {
      // One aclEntry value per subject of an entry, its items in the order loaded.
      SqliteStatement st = store->prepare(
          "SELECT EID, SUBJECTDN, SUBJECTTYPE, KIND, CLASS, PERMS FROM ACLPERM ORDER BY rowid");
      std::map<std::pair<int64_t, std::string>, std::string> values;
      std::vector<std::pair<int64_t, std::string>> order;
      while (sqlite3_step(st.get()) == SQLITE_ROW) {
        auto key = std::make_pair(sqlite3_column_int64(st.get(), 0), column_text(st.get(), 1));
        if (!values.count(key)) {
          order.push_back(key);
          values[key] = std::string(subject_type(sqlite3_column_int(st.get(), 2))) + ":" +
                        key.second;
        }
        int kind = sqlite3_column_int(st.get(), 3);
        int perms = sqlite3_column_int(st.get(), 5);
        values[key] += kind == 1 ? ":object:" + letters(perms, "ad")
                                 : ":" + column_text(st.get(), 4) + ":" + letters(perms, "rwsc");
      }
      for (const auto& key : order) extra[key.first] += "aclEntry: " + values[key] + "\n";
    }
    if (has_table(*store, "ACLPROP"))
      collect(*store, "SELECT EID, ACLPROP FROM ACLPROP", extra, [](sqlite3_stmt* st) {
        return std::string("aclPropagate: ") + (sqlite3_column_int(st, 1) ? "TRUE" : "FALSE") +
               "\n";
      });
    if (has_table(*store, "ENTRYOWNER"))
      collect(*store, "SELECT EID, OWNERDN, OWNERTYPE FROM ENTRYOWNER ORDER BY rowid", extra,
              [](sqlite3_stmt* st) {
                return std::string("entryOwner: ") + subject_type(sqlite3_column_int(st, 2)) +
                       ":" + column_text(st, 1) + "\n";
              });
    if (has_table(*store, "OWNERPROP"))
      collect(*store, "SELECT EID, OWNERPROP FROM OWNERPROP", extra, [](sqlite3_stmt* st) {
        return std::string("ownerPropagate: ") + (sqlite3_column_int(st, 1) ? "TRUE" : "FALSE") +
               "\n";
      });
    SqliteStatement entries =
        store->prepare("SELECT EID, ENTRYDATA, ENTRYBLOB FROM LDAP_ENTRY ORDER BY EID");
    while (sqlite3_step(entries.get()) == SQLITE_ROW) {
      int64_t eid = sqlite3_column_int64(entries.get(), 0);
      std::string text = column_text(entries.get(), 1);
      if (text.empty()) text = column_text(entries.get(), 2);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::fputs((text + "\n" + extra[eid] + "\n").c_str(), stdout);
    }
  } catch (const lda::store::StoreError& e) {
    std::fprintf(stderr, "storedump: %s\n", e.what());
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
