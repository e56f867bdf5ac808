// The second pass over the LDIF input: assembles each entry from its lines (URL values,
// conversion to UTF-8, DN normal forms, the local host entry, access-control data set aside)
// and hands every whole entry to the caller, which writes or checks it.
#ifndef LDA_MASSLOAD_ENTRY_PASS_H
#define LDA_MASSLOAD_ENTRY_PASS_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "parent_dn_pass.h"
#include "utilcore_entry.h"

namespace lda::massload {

struct EntryDeleter {
  void operator()(Entry* e) const { entry_free(e); }
};
using EntryPtr = std::unique_ptr<Entry, EntryDeleter>;

// An assembled entry: the record (its DN in the case it was written, escaped) and its key,
// the case-normalised DN that the tree and the store columns use.
// line is the last physical line of the entry, for messages that name where it stands;
// last is set for the file's last entry.
struct AssembledEntry {
  EntryPtr entry;
  std::string key;
  int line = 0;
  bool last = false;
};

// What the pass asks of the schema and the store about an attribute type. Without a
// callback every type is known and not binary, and access-control data is what the store's
// AttrToAclType classifies.
struct AttributeRules {
  std::function<bool(const char* type)> known;           // the schema knows the type
  std::function<bool(const char* type)> binary;          // its syntax is binary
  std::function<bool(const char* type)> access_control;  // access-control or owner data
};

struct EntryPassCounts {
  long attempted = 0;     // entries begun (the local host entry not counted)
  int errors = 0;         // bad lines, URL and conversion failures, stray attributes
  bool acl_data = false;  // the file holds access-control or owner data
};

// Called with each whole entry that kept its DN; 0 to go on, another value ends the pass
// with that result.
using EntryConsumer = std::function<int(AssembledEntry& entry)>;

// Reads input from its start to its end and hands on every entry. 0, 90 when memory runs
// out, the error of the code-set set-up of a "charset" line, or the consumer's result.
int entry_pass(std::FILE* input, InputText& text, const AttributeRules& rules,
               const EntryConsumer& consume, EntryPassCounts* counts);

}  // namespace lda::massload

#endif
