// LDIF lines: splitting a buffer of LDIF text into lines (continuations joined), splitting
// one line into its attribute type and value (base64 decoded, URL marker noted), and writing
// "type: value" lines that switch to base64 when the value is not safe text and fold at 76
// columns. No shared state: safe from any thread on separate buffers.
//
// Bytes that may stand in a value written in the clear: 0x02-0x09, 0x0B, 0x0C, 0x0E-0x7E.
// The first byte must also not be white space, ":" or "<". Anything else is written
// "type:: base64".
#pragma once

#include <cstddef>

// parse_line results.
inline constexpr int LDIF_LINE_OK = 0;
inline constexpr int LDIF_LINE_BAD = -1;          // no ":" or a bad base64 character
inline constexpr int LDIF_LINE_EMPTY_VALUE = -2;  // nothing after the ":" (length set to 0)

// White-space modes of parse_line.
inline constexpr int LDIF_SKIP_ONE_BLANK = -1;  // at most one white-space byte before the value
inline constexpr int LDIF_SKIP_BLANKS = 0;      // all white space before the value
inline constexpr int LDIF_TRIM_VALUE = 1;       // as 0, and trailing white space removed

// The next line of the buffer at *cursor, or null at its end or at an empty line (the end of
// a record). The buffer is changed in place: each continuation is joined (its line feed and
// the white-space byte after it removed, the rest of the line moved up) and the line is
// zero-terminated; every other byte of the line stays as it was. *cursor moves past the
// line, or becomes null at the end.
char* next_ldif_line(char** cursor);

// Splits line (changed in place) into *type and *value (pointers into line; the value is
// zero-terminated, *value_length excludes the zero and counts embedded zero bytes of a
// base64 value). *url is set when the value was written "type:< URL"; *base64 when it was
// "type:: ...". Either flag pointer may be null. LDIF_LINE_OK, LDIF_LINE_BAD or
// LDIF_LINE_EMPTY_VALUE. Problems are reported to the client library's debug print; the
// value of a password attribute never is.
int parse_line(char* line, char** type, char** value, int* value_length, int white_space_mode,
               int* url, int* base64);
int parse_line(char* line, char** type, char** value, int* value_length, int white_space_mode,
               int* url);

// Writes "type: value\n" (or "type:: base64\n") at *out and advances *out past the line
// feed; no terminating zero. The type is taken up to its end or its first ":". The caller
// provides room for ldif_line_size(type length, length) bytes.
void put_ldif_line(char** out, const char* type, const char* value, std::size_t length);

// As put_ldif_line, except that the line carries base64 of raw when raw is given and the
// display value is raw itself, or raw is not safe text; otherwise the display value (raw
// when display is null) is written as put_ldif_line would.
void put_ldif_line_raw(char** out, const char* type, const char* display,
                       std::size_t display_length, const char* raw, std::size_t raw_length);

// Writes the base64 of [bytes, end) at *out, folding as a line does from *column on.
void put_base64(char** out, const unsigned char* bytes, const unsigned char* end, int* column);

// A new zero-terminated line from malloc (the caller frees it), or null without memory.
char* make_ldif_line(const char* type, const char* value, std::size_t length);
char* make_ldif_line_raw(const char* type, const char* display, std::size_t display_length,
                         const char* raw, std::size_t raw_length);

// Bytes that a line of a type of type_length and a value of value_length can take,
// terminating zero included (folded base64 in the worst case).
std::size_t ldif_line_size(std::size_t type_length, std::size_t value_length);
