// What the two halves of utilcore share and nobody else sees.
#pragma once

// Normalises a DN in place (never grows): 0, or 34 when it is not a DN (left as it was).
int utilcore_normalize_dn(char* value, bool upper);

// Adds one syntax line ("name[,alias...] syntax words") to the table: 0, or -1 when it
// names no known syntax.
int attr_syntax_define(const char* line);
