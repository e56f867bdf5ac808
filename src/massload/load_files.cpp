#include "load_files.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eids.h"
#include "ldif_line.h"
#include "ldtr.h"
#include "load_fields.h"
#include "msgcore.h"
#include "pdn_tree.h"
#include "schema_check.h"
#include "secure_file.h"
#include "store_group.h"
#include "store_statement.h"
#include "store_text.h"
#include "utilcore.h"
#include "utilcore_dn_tree.h"
#include "utilcore_time.h"

namespace lda::massload {
namespace {

constexpr int kMessageSet = 3;
constexpr int kNoMemory = 90;

void trace(const char* format, const char* a, const char* b = nullptr) {
  if (trcEvents & LDTR_MASK_DEBUG)
    ldtr_fun(LDTR_TYPE_DEBUG).debug(LDTR_LEVEL_ERROR, format, a, b);
}

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

bool write_all(std::FILE* file, const std::string& data) {
  return std::fwrite(data.data(), 1, data.size(), file) == data.size();
}

// A 128-bit digest of a DN for the set of DNs written in this run: two independent 64-bit
// hashes, so that a million DNs cost 16 bytes each and a false match is out of reach.
DnDigest digest(const std::string& dn) {
  uint64_t fnv = 14695981039346656037ULL;
  for (unsigned char c : dn) {
    fnv ^= c;
    fnv *= 1099511628211ULL;
  }
  return {std::hash<std::string>()(dn), fnv};
}

// The store's EID of a DN through the run's DN cache: 0 and the EID (-1 when not stored, or
// when the run has no store), or 80.
int store_eid(bkinfo* info, const std::string& dn, int32_t* eid) {
  *eid = -1;
  if (info->context.sc_hdbc == nullptr) return 0;
  return dn_cache_dn2id(&info->context, dn.c_str(), eid, 0);
}

// Whether the store holds any entry, asked once: the store does not change while the load
// files are written, and a store without entries needs no lookup per entry. 0 or 80.
int store_has_entries(bkinfo* info, bool* has) {
  if (info->store_has_entries < 0) {
    if (info->context.sc_hdbc == nullptr) {
      info->store_has_entries = 0;
    } else {
      Statement stmt(info->context.sc_hdbc);
      int32_t highest = 0;
      long indicator = 0;
      std::string text = "SELECT MAX(EID) FROM " + info->store.entry_table;
      if (!succeeded(stmt.alloc_code()) ||
          !succeeded(DBXBindCol(stmt.get(), 1, DBX_C_SLONG, &highest, 0, &indicator, 1)) ||
          !succeeded(DBXExecDirect(stmt.get(), text.c_str(), DBX_NTS, 1)) ||
          !succeeded(DBXFetch(stmt.get(), 1)))
        return 80;
      info->store_has_entries = indicator == DBX_NULL_DATA ? 0 : 1;
    }
  }
  *has = info->store_has_entries == 1;
  return 0;
}

// Step 1 of the writer and of the check: 0, 68 after the lines that say why, or 80.
int check_duplicate(bkinfo* info, const std::string& dn, const pdn_node* node) {
  bool in_store = node != nullptr && node->status == PDN_IN_STORE;
  bool written = (node != nullptr && node->status == PDN_WRITTEN) ||
                 info->written_dns.count(digest(dn)) != 0;
  char* converted = nullptr;
  if (utf8toDB(dn.c_str(), static_cast<int>(dn.size()) + 1, &converted, nullptr, nullptr) != 0) {
    info->why = "its DN is not valid UTF-8";
    return 2;
  }
  if (node == nullptr && !written) {
    // A leaf: only its own lookup tells whether the store holds it.
    bool any = false;
    if (store_has_entries(info, &any) != 0) return 80;
    int32_t eid = -1;
    if (any && store_eid(info, dn, &eid) != 0) return 80;
    in_store = eid != -1;
  }
  if (in_store) {
    std::fprintf(stderr, "Entry already existed in the directory\n");
    std::fprintf(stderr, "dn: %s\n", dn.c_str());
    return 68;
  }
  if (written) {
    std::fprintf(stderr, "Entry has already been put in the the directory\n");
    std::fprintf(stderr, "dn: %s\n", dn.c_str());
    return 68;
  }
  return 0;
}

// The EIDs of the entry's ancestors, nearest first (none for a suffix). 0, 1 when one is
// not in the tree as stored or written, or dn_get_parent's error. parent: the element of
// the entry's parent when already found, else null. Each ancestor's element leads to the
// next through its parent link; where there is none, the next is found by its DN as for
// the entry's parent.
int ancestor_eids(Backend* be, bkinfo* info, const std::string& dn, const pdn_node* parent,
                  std::vector<int32_t>* out) {
  if (be_issuffix(be, dn.c_str())) return 0;
  const pdn_node* node = nullptr;  // the element of the ancestor reached last
  for (;;) {
    const pdn_node* next = node != nullptr ? node->parent : parent;
    if (next == nullptr) {
      char* parent_dn = nullptr;
      int rc = dn_get_parent(be, node != nullptr ? node->dn : dn.c_str(), &parent_dn);
      if (rc != 0 || parent_dn == nullptr) {
        trace("dn %s has no valid suffix or domain\n", dn.c_str());
        return rc != 0 ? rc : 1;
      }
      next = find_pdn(info, parent_dn);
      std::free(parent_dn);
      if (next == nullptr) {
        trace("Ancestor of %s not found.\n", dn.c_str());
        return 1;
      }
    }
    node = next;
    if (node->status != PDN_IN_STORE && node->status != PDN_WRITTEN) {
      trace("Parent of %s is out of order.\n", dn.c_str());
      return 1;
    }
    out->push_back(node->eid);
    if (be_issuffix(be, node->dn)) return 0;
  }
}

// The widcol command line that widens the column to length bytes; it names the flat
// configuration the run read when that is not the home's own.
std::string widen_command(const std::string& column, std::size_t length, const bkinfo& info) {
  std::string command =
      "widcol -l " + std::to_string(length) + " -t " + column + " -e widcol.err";
  if (!info.flat_config.empty()) {
    // Quoted for the shell when it holds more than a path's plain characters.
    const bool plain = info.flat_config.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-") ==
                       std::string::npos;
    std::string quoted = "'";
    for (char c : info.flat_config) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " -f " + (plain ? info.flat_config : quoted + "'");
  }
  return command;
}

void note_too_long(bkinfo* info, const attr_info* desc, std::size_t length) {
  bkinfo::TooLong& seen = info->too_long[desc->ai_column];
  seen.attribute = desc;
  seen.column_length = desc->ai_max_length;
  seen.longest = std::max(seen.longest, length);
}

// A value of DN syntax in its normal form, in place; with optional_uid (RFC 4517's Name
// and Optional UID) a value ending in "'B" is a DN, "#" and a bit string, as the directory
// server reads it: the DN part is normalised and the UID kept as given. False when the
// value is not of the syntax.
bool normalize_name(std::string* value, bool optional_uid) {
  std::string uid;
  if (optional_uid && value->size() >= 2 && value->compare(value->size() - 2, 2, "'B") == 0) {
    const std::size_t sharp = value->rfind('#');
    if (sharp == std::string::npos || value->size() - sharp < 4 || (*value)[sharp + 1] != '\'')
      return false;
    for (std::size_t i = sharp + 2; i + 2 < value->size(); ++i)
      if ((*value)[i] != '0' && (*value)[i] != '1') return false;
    uid = value->substr(sharp);
    value->resize(sharp);
  }
  if (value_normalize(value->data(), SYNTAX_DN) != 0) return false;
  value->resize(std::strlen(value->c_str()));
  *value += uid;
  return true;
}

// The rows of one attribute (appended to rows), with the checks and group steps.
int attribute_rows(const Attribute* attr, const attr_info* desc, int32_t eid, bkinfo* info,
                   const char* dn, std::string* rows) {
  const int syntax = desc->ai_syntax;
  const bool binary = (syntax & ATTR_SYNTAX_BINARY) != 0;
  const bool member_group = strcasecmp(attr->a_type, "zorvex-memberGroup") == 0;
  const std::string column = desc->ai_column != nullptr ? desc->ai_column : "";
  const bool member_table = column == "MEMBER" || column == "UNIQUEMEMBER";
  int booleans = 0;
  const auto because = [info, attr](int rc, const char* what) {
    info->why = std::string("a value of the attribute ") + attr->a_type + " " + what;
    return rc;
  };
  for (berval** v = attr->a_vals; v != nullptr && *v != nullptr; ++v) {
    std::string value((*v)->bv_val, (*v)->bv_len);
    if (!binary && value.size() > static_cast<std::size_t>(desc->ai_max_length)) {
      PrintMessage(kMessageSet, MSG_KIND_WARNING, 2043, desc->ai_table, desc->ai_max_length,
                   static_cast<int>(value.size()));
      if (trcEvents & LDTR_MASK_DEBUG)
        ldtr_fun(LDTR_TYPE_DEBUG)
            .debug(LDTR_LEVEL_ERROR, "Attribute %s exceeds maximum length of %d. Actual length = %d",
                   desc->ai_table, desc->ai_max_length, static_cast<int>(value.size()));
      // The remedy must fit the attribute's longest value, not only its first long one.
      std::size_t longest = value.size();
      for (berval** other = v; *other != nullptr; ++other)
        longest = std::max(longest, static_cast<std::size_t>((*other)->bv_len));
      note_too_long(info, desc, longest);
      const std::string widen = widen_command(desc->ai_column, value.size(), *info);
      return because(65, ("is longer than its " + std::to_string(desc->ai_max_length) +
                          " bytes (" + std::to_string(value.size()) + " bytes); `" + widen +
                          "` widens its column")
                             .c_str());
    }
    const std::string id = std::to_string(eid);
    if (binary) {
      rows->append(id + "\n");
      return 0;
    }
    if ((syntax & ATTR_SYNTAX_BOOLEAN) != 0) {
      if (++booleans > 1) return because(65, "is a second value of a single boolean");
      if (strcasecmp(value.c_str(), "TRUE") != 0 && strcasecmp(value.c_str(), "FALSE") != 0)
        return because(21, "is neither TRUE nor FALSE");
      rows->append(id + "," + (strcasecmp(value.c_str(), "TRUE") == 0 ? "1" : "0") + "\n");
      continue;
    }
    if ((syntax & ATTR_SYNTAX_INTEGER) != 0) {
      std::size_t digits_from = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
      if (digits_from == 1 && value.size() == 1) return because(21, "is not an integer");
      for (std::size_t i = digits_from; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return because(21, "is not an integer");
      rows->append(id + "," + (value.empty() ? std::string("0") : value) + "\n");
      continue;
    }
    if ((syntax & (ATTR_SYNTAX_TIME | ATTR_SYNTAX_UTC_TIME)) != 0) {
      int error = 0;
      std::unique_ptr<Timestamp, decltype(&std::free)> stamp(
          str2timestamp(value.c_str(),
                        (syntax & ATTR_SYNTAX_UTC_TIME) != 0 ? STR2TS_UTC : STR2TS_GENERALIZED,
                        &error),
          &std::free);
      if (!stamp) return because(error, "is not a valid time");
      char text[64];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d.%02d.%02d.%06d", stamp->year,
                    stamp->month, stamp->day, stamp->hour, stamp->minute, stamp->second,
                    stamp->fraction / 1000);
      rows->append(id + "," + text + "\n");
      continue;
    }
    // A text value: DN values in their normal form (the member tables keep the text as it
    // came in their LDIF line), then checked as the store's UTF-8.
    // The value as it came, for a member table's LDIF line (a DN value is normalised below).
    const std::string as_given = desc->ai_long_columns && member_table ? value : std::string();
    if ((syntax & ATTR_SYNTAX_DN) != 0) {
      if (!normalize_name(&value, (syntax & ATTR_SYNTAX_NAME_UID) != 0))
        return because(21, (syntax & ATTR_SYNTAX_NAME_UID) != 0
                               ? "is not a DN with an optional UID (DN#'0101'B)"
                               : "is not a DN");
    }
    if (value.find('\0') != std::string::npos)
      return because(2, "holds a zero byte, which no text value of the store can keep");
    char* converted = nullptr;
    if (utf8toDB(value.c_str(), static_cast<int>(value.size()) + 1, &converted, nullptr,
                 nullptr) != 0)
      return because(2, "is not valid UTF-8");
    std::unique_ptr<std::string> ldif_line;
    if (desc->ai_long_columns && member_table) {
      Text line(make_ldif_line(attr->a_type, as_given.c_str(), as_given.size()));
      if (!line) return kNoMemory;
      // Stored without its line end: whoever reads it ends the line itself.
      ldif_line = std::make_unique<std::string>(line.get());
      while (!ldif_line->empty() && ldif_line->back() == '\n') ldif_line->pop_back();
    }
    if (!append_string_value_row(rows, eid, value, info->delimiter, desc->ai_long_columns != 0,
                                 info->translate, ldif_line.get()))
      return because(2, "cannot be converted to the database code page");
    if (member_group) {
      if (strcasecmp(value.c_str(), dn) == 0) return because(19, "names the group itself");
      int32_t group_eid = -1;
      int rc = info->groups.group_entry_dn2id(
          value,
          [info](const char* group_dn, int32_t* found) { return store_eid(info, group_dn, found); },
          &group_eid);
      if (rc != 0) return rc;
      if (group_eid != -1 && (rc = info->groups.group_desc_add(eid, group_eid)) != 0) return rc;
      info->groups.member_grp_add(eid, value);
    }
  }
  return 0;
}

// The first option of an attribute description that the directory server does not take
// (it takes "binary" and language tags "lang-..."), or empty.
std::string option_the_server_refuses(const char* type) {
  for (const char* at = std::strchr(type, ';'); at != nullptr;) {
    const char* next = std::strchr(at + 1, ';');
    const std::string option(at + 1, next != nullptr ? next : at + 1 + std::strlen(at + 1));
    if (strcasecmp(option.c_str(), "binary") != 0 && strncasecmp(option.c_str(), "lang-", 5) != 0)
      return option;
    at = next;
  }
  return "";
}

// Whether the entry has values that its text without members leaves out.
bool has_member_values(const Entry* e) {
  for (const Attribute* a = e->e_attrs; a != nullptr; a = a->a_next)
    if (strcasecmp(a->a_type, "member") == 0 || strcasecmp(a->a_type, "uniquemember") == 0)
      return true;
  return false;
}

// What an entry brings to the load files, made before anything is written.
struct EntryRows {
  pdn_node* node = nullptr;  // the entry's element in the parent-DN tree, if it has one
  int32_t eid = 0;
  std::string entry_row;
  bool in_blob = false;
  std::string entry_text;  // for "<EID>.blob"
  std::string desc_rows;
  // The rows of each attribute: the first attribute_count are this entry's. The strings
  // keep their storage from one entry to the next.
  std::vector<std::pair<attr_info*, std::string>> attributes;
  std::size_t attribute_count = 0;

  void clear() {
    node = nullptr;
    eid = 0;
    entry_row.clear();
    in_blob = false;
    entry_text.clear();
    desc_rows.clear();
    attribute_count = 0;
  }
  std::string& add_attribute(attr_info* desc) {
    if (attribute_count == attributes.size()) attributes.emplace_back();
    auto& [kept_desc, rows] = attributes[attribute_count++];
    kept_desc = desc;
    rows.clear();
    return rows;
  }
};

// The rows of the entry at hand, kept so that their strings are reused.
EntryRows& reused_rows() {
  thread_local EntryRows rows;
  rows.clear();
  return rows;
}

// Why an entry has no parent to hang from: it lies outside every suffix of the back end,
// or its parent is neither stored nor written before it.
// dn: the normalised DN, written: as the file gives it.
std::string missing_parent_reason(Backend* be, const std::string& dn, const char* written) {
  for (std::string at = dn; !be_issuffix(be, at.c_str());) {
    char* up = nullptr;
    if (dn_get_parent(be, at.c_str(), &up) != 0 || up == nullptr)
      return "it lies outside every suffix of the database";
    at = up;
    std::free(up);
  }
  char* parent = nullptr;
  if (written == nullptr || dn_get_parent(be, written, &parent) != 0 || parent == nullptr)
    return "its parent entry is not in the store and not before it in the file";
  std::string text = std::string("its parent entry ") + parent +
                     " is not in the store and not before it in the file";
  std::free(parent);
  return text;
}

// Steps shared by the writer and the check: the duplicate test, EIDs, the entry text, the
// DN columns, the ancestors and every attribute's rows and checks. Group entries join the
// group lists when write is set.
int prepare_entry(Backend* be, bkinfo* info, AssembledEntry& a, EntryRows* out) {
  Entry* e = a.entry.get();
  const std::string& dn = a.key;
  pdn_node* node = find_pdn(info, dn.c_str());
  out->node = node;
  int rc = check_duplicate(info, dn, node);
  if (rc != 0) return rc;
  int32_t parent_eid = -1;
  pdn_node* parent = nullptr;
  if ((rc = get_parent_eid(be, info, dn.c_str(), &parent_eid, &parent)) != 0) {
    info->why = missing_parent_reason(be, dn, e->e_dn);
    return rc;
  }
  if ((rc = take_eid(&info->next_eid, &out->eid)) != 0) return rc;
  std::optional<std::string> stamp = get_gmt_timestamp();
  if (!stamp) return kNoMemory;
  e->e_id = out->eid;

  int length = 0;
  Text without_members(entry2str_wo_members(e, &length, 1, 0, 0));
  if (!without_members) return kNoMemory;
  out->entry_text.assign(without_members.get(), static_cast<std::size_t>(length));
  // The delimiter's length in the database code page is found once, at the first entry
  // whose text (with its members) holds the delimiter or a base64 value; the text with the
  // members is made only when the entry has members and its length is not known yet.
  const auto may_hold_delimiter = [info](std::string_view text) {
    return text.find("::") != std::string_view::npos ||
           text.find(info->delimiter) != std::string_view::npos;
  };
  bool delimiter_may_occur = false;
  if (info->delimiter_db_length == 0) {
    delimiter_may_occur = may_hold_delimiter(out->entry_text);
    if (!delimiter_may_occur && has_member_values(e)) {
      Text text(entry2str(e, &length, 1));
      if (!text) return kNoMemory;
      delimiter_may_occur =
          may_hold_delimiter(std::string_view(text.get(), static_cast<std::size_t>(length)));
    }
  }
  if (delimiter_may_occur && info->delimiter_db_length == 0) {
    const char delimiter[2] = {info->delimiter, '\0'};
    char* converted = nullptr;
    int converted_length = 0;
    if (utf8toDB(delimiter, 2, &converted, &converted_length, nullptr) != 0) return 2;
    info->delimiter_db_length = converted_length - 1;
  }

  char* converted = nullptr;
  std::optional<std::string> trunc;
  if (utf8toDB(dn.c_str(), static_cast<int>(dn.size()) + 1, &converted, nullptr, nullptr) != 0 ||
      !(trunc = dn_trunc(dn))) {
    info->why = "its DN is not valid UTF-8";
    return 2;
  }
  EntryRow row = entry_row({out->eid, parent_eid, *trunc, dn, info->admin_dn, *stamp},
                           out->entry_text, info->delimiter);
  out->entry_row = std::move(row.row);
  out->in_blob = row.in_blob;

  std::vector<int32_t> ancestors;
  if ((rc = ancestor_eids(be, info, dn, parent, &ancestors)) != 0) return rc;
  // "EID,ancestor" for each ancestor, then "EID,EID".
  char id[16];
  const std::size_t id_length = static_cast<std::size_t>(
      std::to_chars(id, id + sizeof id, out->eid).ptr - id);
  const auto add_desc_row = [&](int32_t ancestor) {
    char digits[16];
    out->desc_rows.append(id, id_length).push_back(',');
    out->desc_rows.append(digits, std::to_chars(digits, digits + sizeof digits, ancestor).ptr);
    out->desc_rows.push_back('\n');
  };
  for (int32_t ancestor : ancestors) add_desc_row(ancestor);
  add_desc_row(out->eid);

  for (const Attribute* attr = e->e_attrs; attr != nullptr; attr = attr->a_next) {
    attr_info* desc = attr_get_info(attr->a_type);
    // The directory server's own record of an entry (an export of it carries them) has no
    // table: it stays in the entry's text, which the server takes with the entry.
    if (desc == nullptr && is_server_operational(attr->a_type)) continue;
    if (desc == nullptr) {
      trace("DN: %s.  No such attribute: %s.\n", dn.c_str(), attr->a_type);
      info->why = std::string("the schema has no attribute ") + attr->a_type;
      return 32;
    }
    if (const std::string option = option_the_server_refuses(attr->a_type); !option.empty()) {
      info->why = std::string("the attribute ") + attr->a_type + " has the option " + option +
                  ", which the directory server does not take";
      return 21;
    }
    if (attribute_rows(attr, desc, out->eid, info, dn.c_str(), &out->add_attribute(desc)) != 0)
      return 1;
  }
  return 0;
}

// node: the entry's element, found when its rows were made (the tree does not change
// while entries are written).
void mark_written(bkinfo* info, const std::string& dn, int32_t eid, pdn_node* node) {
  if (node != nullptr) {
    node->eid = eid;
    node->status = PDN_WRITTEN;
  }
  info->written_dns.insert(digest(dn));
}

// Said once a run: a full file system fails every entry after the first as well.
int write_failed(bkinfo* info) {
  if (info->write_failed) return 1;
  info->write_failed = true;
  PrintMessage(kMessageSet, MSG_KIND_WARNING, 2059, info->tmp_dir.c_str());
  trace("Error writing to %s; file system full?\n", info->tmp_dir.c_str());
  return 1;
}

// Writes the entry text to "<EID>.blob": 0 or 1.
int write_blob(bkinfo* info, int32_t eid, const std::string& text) {
  std::string path = load_file_path(info, (std::to_string(eid) + ".blob").c_str());
  std::FILE* file = lda::open_regular_stream(path, "ab");
  if (file == nullptr) {
    std::fprintf(stderr, "Cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = write_all(file, text) && std::fputc('\n', file) != EOF;
  if (std::fclose(file) != 0) ok = false;
  return ok ? 0 : write_failed(info);
}

int close_one(std::FILE** cell) {
  if (*cell == nullptr) return 0;
  int rc = std::fclose(*cell);
  *cell = nullptr;
  return rc == 0 ? 0 : 1;
}

int close_attribute(attr_info* desc, void*) {
  if (desc->ai_load_state != LOAD_READY || desc->ai_file == nullptr) return 0;
  std::FILE* file = desc->ai_file;
  return close_one(&file) == 0 ? (desc->ai_file = nullptr, 0) : (desc->ai_file = nullptr, 1);
}

}  // namespace

void set_store(bkinfo* info, const StoreTables& tables) {
  info->store = tables;
  store_context_release(&info->context);
  info->context = store_context{};
  info->context.sc_backend = info->backend;
  info->context.sc_hdbc = info->store.hdbc;
  info->context.sc_entry_table = info->store.entry_table.c_str();
}

void report_too_long(const bkinfo& info) {
  for (const auto& [column, seen] : info.too_long) {
    // A new store has no table for the attribute yet: it is made, empty, so that widcol
    // finds the column it is to widen.
    if (info.store.hdbc != nullptr && create_attr_table(seen.attribute, info.store.hdbc) != 0)
      std::fprintf(stderr, "Cannot create Quarn table %s\n", seen.attribute->ai_table);
    std::fprintf(stderr,
                 "Values of up to %zu bytes are longer than the %d bytes of the store's column "
                 "%s. Widen it, with the directory server stopped, and run massload again:\n"
                 "  %s\n",
                 seen.longest, seen.column_length, column.c_str(),
                 widen_command(column, seen.longest, info).c_str());
  }
}

std::string load_file_path(const bkinfo* info, const char* name) {
  return info->tmp_dir.empty() ? std::string(name) : info->tmp_dir + "/" + name;
}

int open_load_file(bkinfo* info, std::FILE** cell, const char* name, const char* mode) {
  if (*cell != nullptr) return 0;
  const std::string path = load_file_path(info, name);
  // Load files are written in large blocks: a million entries make millions of rows.
  const auto buffered = [](std::FILE* file) {
    std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
    return 0;
  };
  // Never through a link: a root run writes into a folder of the home's owner, and what it
  // makes takes that owner at once (lda::open_regular_stream).
  if ((*cell = lda::open_regular_stream(path, mode)) != nullptr) return buffered(*cell);
  if (close_handles(info) != 0) {
    std::printf("close_handles failed after fopen %s\n", name);
    return 1;
  }
  if ((*cell = lda::open_regular_stream(path, mode)) != nullptr) return buffered(*cell);
  std::fprintf(stderr, "Cannot open %s: %s\n", path.c_str(), std::strerror(errno));
  return 1;
}

int close_handles(bkinfo* info) {
  for (std::FILE** cell : {&info->entry_file, &info->desc_file, &info->aclsrc_file,
                           &info->aclperm_file, &info->aclprop_file, &info->entryowner_file,
                           &info->ownerprop_file})
    if (close_one(cell) != 0) return 1;
  return attr_info_apply(close_attribute, nullptr) != 0 ? 1 : 0;
}

int bulk_print_values(std::FILE* file, const Attribute* attr, const attr_info* desc, int32_t eid,
                      bkinfo* info, bool /*delimiter_may_occur*/, int /*delimiter_length*/,
                      bool write, const char* dn) {
  if (attr == nullptr || desc == nullptr || info == nullptr || dn == nullptr) return 1;
  std::string rows;
  int rc = attribute_rows(attr, desc, eid, info, dn, &rows);
  if (rc != 0) return rc;
  if (!write) return 0;
  if (file == nullptr || !write_all(file, rows)) return write_failed(info);
  return 0;
}

int parse_entry(Backend* be, bkinfo* info, AssembledEntry& entry) {
  EntryRows& rows = reused_rows();
  int rc = prepare_entry(be, info, entry, &rows);
  if (rc != 0) return rc;
  // A group joins the relation of the groups that named it before it is written, so that an
  // entry refused for a cycle leaves no rows.
  if (group_type_object_check(entry.entry.get())) {
    for (int32_t parent : info->groups.member_grp_parents(entry.key))
      if ((rc = info->groups.group_desc_add(parent, rows.eid)) != 0) return rc;
    info->groups.group_entry_add(rows.eid, entry.key);
  }
  if (open_load_file(info, &info->entry_file, "ldap_entry", "a+b") != 0) return 1;
  if (rows.in_blob && write_blob(info, rows.eid, rows.entry_text) != 0) return 1;
  if (!write_all(info->entry_file, rows.entry_row)) {
    std::printf("parse_entry: fflush %s of ldap_entry failed.\n", rows.entry_text.c_str());
    return write_failed(info);
  }
  if (open_load_file(info, &info->desc_file, "ldap_desc", "a") != 0) return 1;
  if (!write_all(info->desc_file, rows.desc_rows)) {
    std::printf("parse_entry: fflush eid:%ld of ldap_desc failed.\n", static_cast<long>(rows.eid));
    return write_failed(info);
  }
  if (info->acl_mode != ACL_MODE_FAST) {
    if (open_load_file(info, &info->aclsrc_file, "aclsrc", "a") != 0) return 1;
    if (!write_all(info->aclsrc_file, std::to_string(rows.eid) + ",-1,-1\n")) {
      std::printf("parse_entry: fflush eid:%ld of aclsrc failed.\n", static_cast<long>(rows.eid));
      return write_failed(info);
    }
  }
  for (std::size_t i = 0; i < rows.attribute_count; ++i) {
    auto& [desc, text] = rows.attributes[i];
    if (desc->ai_file == nullptr &&
        open_load_file(info, &desc->ai_file, desc->ai_name, "a+b") != 0)
      return 1;
    desc->ai_load_state = LOAD_READY;
    if (!write_all(desc->ai_file, text)) {
      std::printf("parse_entry: fflush attribute:%s of  failed.\n", desc->ai_name);
      return write_failed(info);
    }
  }
  mark_written(info, entry.key, rows.eid, rows.node);
  return 0;
}

int check_entry_only(Backend* be, bkinfo* info, AssembledEntry& entry) {
  // The store is asked about every entry, not only the leaves.
  char* converted = nullptr;
  if (utf8toDB(entry.key.c_str(), static_cast<int>(entry.key.size()) + 1, &converted, nullptr,
               nullptr) != 0)
    return 2;
  int32_t stored = -1;
  if (store_eid(info, entry.key, &stored) != 0) return 80;
  if (stored != -1) {
    std::fprintf(stderr, "Entry already existed in the directory\n");
    std::fprintf(stderr, "dn: %s\n", entry.key.c_str());
    return 68;
  }
  EntryRows& rows = reused_rows();
  int rc = prepare_entry(be, info, entry, &rows);
  if (rc != 0) return rc;
  mark_written(info, entry.key, rows.eid, rows.node);
  return 0;
}

}  // namespace lda::massload
