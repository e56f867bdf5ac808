/*
 * Turns each "dn" line into ancestor elements of the tree held by bkinfo. parent_dn_pass splits a
 * logical line, offers it to the header step, then sends a "dn" value through prepare_dn_value and
 * add_dn. An ordinary bad value is counted and the loop goes on, while 90 ends the pass at once.
 * The delimiter and translate settings changed on the way stay in InputText for its other users.
 */
#include "parent_dn_pass.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldif_line.h"
#include "ldtr.h"
#include "pdn_tree.h"
#include "utilcore_server.h"

namespace lda::massload {
namespace {

// One parsed line of the input.
struct Line {
  std::string text;  // parse_line's buffer
  char* type = nullptr;
  char* value = nullptr;
  int length = 0;
  int url = 0;
  int base64 = 0;
};

// The URL and code-set steps of a "dn" value: 0, or 1 after the line's message.
int prepare_dn_value(InputText& text, Line& line, std::string* value, int number) {
  if (line.url && read_file_url(value, number) != 0) {
    std::fprintf(stderr, "Url processing error at line %d\n", number);
    return 1;
  }
  // The URL step comes first, so conversion works on what that step left in value. A base64 value
  // is left unconverted.
  if (!text.declared.declared() || line.base64) return 0;
  if (text.converter.local_to_utf8(number, value) != 0) {
    std::fprintf(stderr, "Codepage conversion failed at line %d\n", number);
    return 1;
  }
  text.translate = true;
  return 0;
}

// Adds the ancestors of a "dn" value: 0, 90, or 1 when the value is counted as an error.
int add_dn(Backend* be, bkinfo* info, const std::string& value, int number) {
  DnNormalized* forms = dn_normalize_esc(value.c_str());
  if (forms == nullptr) {
    std::fprintf(stderr, "strdup %s failed at line %d\n", value.c_str(), number);
    return 90;
  }
  int rc = 0;
  if (forms->rc != 0) {
    std::fprintf(stderr, "Invalid line %d detected\n", number);
    rc = 1;
  } else if (!is_local_host_dn(forms->dn_case)) {
    rc = add_pdn(be, info, forms->dn_case);
    // Only 90 keeps its meaning; another error becomes 1, so the caller can add the result to its
    // error count.
    if (rc != 0 && rc != 90) rc = 1;
  }
  dn_normalized_free(forms);
  return rc;
}

}  // namespace

bool is_local_host_dn(const char* dn) { return strcasecmp(dn, "cn=localhost") == 0; }

int parent_dn_pass(Backend* be, bkinfo* info, std::FILE* input, InputText& text, int* errors) {
  LdifHeader header;
  int number = -1;
  int read_error = 0;
  // The line and the DN keep their storage from line to line.
  Line line;
  std::string value;
  while (const char* logical = text.reader.read_ldif_line(input, &number, &read_error)) {
    if (logical[0] == '#' || logical[0] == '\0') continue;
    // parse_line takes a writable buffer, so it works on a copy of the reader's const text.
    line.text.assign(logical);
    line.type = line.value = nullptr;
    line.length = line.url = line.base64 = 0;
    int parsed = parse_line(line.text.data(), &line.type, &line.value, &line.length,
                            LDIF_SKIP_BLANKS, &line.url, &line.base64);
    if (parsed == LDIF_LINE_EMPTY_VALUE) continue;
    if (parsed < 0) {
      std::fprintf(stderr, "Invalid line %d detected\n", number);
      ++*errors;
      continue;
    }
    HeaderStep step = ldif_header_step(header, text.declared, line.type, line.value);
    if (step == HeaderStep::kFailed) return 1;
    if (step == HeaderStep::kConsumed) continue;
    // This follows the header step because that step can change the declared code set. A delimiter
    // given explicitly is kept.
    if (text.declared.multibyte() && text.delimiter_is_default) text.delimiter = '?';
    if (strcasecmp(line.type, "dn") != 0) continue;
    value.assign(line.value, static_cast<std::size_t>(line.length));
    if (prepare_dn_value(text, line, &value, number) != 0) {
      ++*errors;
      continue;
    }
    int rc = add_dn(be, info, value, number);
    if (rc == 90) return 90;
    *errors += rc;
  }
  return read_error == 90 ? 90 : 0;
}

}  // namespace lda::massload
