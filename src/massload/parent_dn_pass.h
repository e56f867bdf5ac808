// The first pass over the LDIF input: collects every parent DN of the file's entries in the
// parent-DN tree, reading the header and applying the line rules that the later passes
// share (URL values, conversion to UTF-8, DN normalisation, the local host entry).
#ifndef LDA_MASSLOAD_PARENT_DN_PASS_H
#define LDA_MASSLOAD_PARENT_DN_PASS_H

#include <cstdio>

#include "bkinfo.h"
#include "ldif_reader.h"
#include "slapi_backend.h"

namespace lda::massload {

// What the passes of a run share about the input's text.
struct InputText {
  LdifLineReader reader;
  DeclaredCodeset declared;
  Utf8Converter converter;
  char delimiter = '|';
  bool delimiter_is_default = true;  // no STRING_DELIMITER was given
  bool translate = false;            // values go to the database code page
};

// Reads input from its start to its end: every "dn" line (other than the local host entry)
// adds its ancestors to the tree. Bad lines, URL and conversion failures print their line
// on standard error and count in *errors. 0; 90 when memory runs out; the error of the
// code-set set-up of a "charset" line.
int parent_dn_pass(Backend* be, bkinfo* info, std::FILE* input, InputText& text, int* errors);

// Whether a case-normalised DN names the local host entry, which every pass skips.
bool is_local_host_dn(const char* dn);

}  // namespace lda::massload

#endif
