/*
 * Turns trace calls into records for _trcWriteRec. The variadic methods gather their arguments and
 * pass them to ldtr_write_text, which formats them through safer_vsprintf into a stack buffer; the
 * debug methods then give the same arguments to PrintDebugVa as well. Plain and exit records skip
 * formatting. Of these paths only the exit one tests trcEvents here, so the others hand over a
 * record whenever they are called.
 */
#include "ldtr.h"

#include <cstdio>
#include <cstring>

#include "dirclient_debug.h"

ldtr_tracer ldtr_tracer_init() { return ldtr_tracer{}; }

ldtr_tracer ldtr_fun = ldtr_tracer_init();

namespace {

constexpr std::size_t kTextBufferSize = 8192;
// Counts the terminating zero, so a rewritten format holds at most 499 characters.
constexpr std::size_t kFormatArea = 500;
constexpr char kCutString[] = "%0.1000s";  // no single string argument passes 1000 characters
constexpr std::size_t kCutStringLength = sizeof kCutString - 1;

// Debug texts at the error level are written as warning records.
uint32_t record_type_for_level(uint32_t type, uint32_t level) {
  // Keeps the top byte of the type and replaces the lower three: 0x03120000 becomes 0x03070000.
  return level == LDTR_LEVEL_ERROR ? ((type & 0xFF000000u) | 0x00070000u) : type;
}

// Rewrites format into work (kFormatArea bytes): every "%s" becomes kCutString; "%%" is
// copied as it stands. 0, or 7 when the rewritten format would not fit.
int rewrite_format(const char* format, char* work) {
  std::size_t count = 0;
  std::size_t out = 0;
  const char* piece = format;  // start of the text not yet copied
  for (const char* p = format; *p != '\0';) {
    if (p[0] == '%' && p[1] == '%') {
      // Both characters are skipped together; otherwise the second "%" of "%%s" would be taken for
      // the start of a "%s".
      p += 2;
      continue;
    }
    if (p[0] == '%' && p[1] == 's') {
      const std::size_t n = static_cast<std::size_t>(p - piece);
      // The 9 is the eight characters of kCutString plus the terminating zero. A format of bare
      // "%s" pairs fits 62 times (496 + 1 bytes); the 63rd would need 505 and gives 7.
      if (count + n + 9 > kFormatArea) return 7;
      count += n + kCutStringLength;
      std::memcpy(work + out, piece, n);
      out += n;
      std::memcpy(work + out, kCutString, kCutStringLength);
      out += kCutStringLength;
      p += 2;
      piece = p;
      continue;
    }
    ++p;
  }
  const std::size_t tail = std::strlen(piece);
  count += tail + 1;
  if (count > kFormatArea) return 7;
  std::memcpy(work + out, piece, tail + 1);
  return 0;
}

void write_text_va(uint32_t type, uint32_t id, uintptr_t object, const char* format,
                   va_list arguments) {
  // The debug methods read their arguments twice, so the record is formatted from a copy and the
  // list stays at its first argument for PrintDebugVa.
  va_list copy;
  va_copy(copy, arguments);
  ldtr_write_text(type, id, object, format, copy);
  va_end(copy);
}

}  // namespace

// Returns 0, or a code naming the check that failed: 1 to 4 for bad arguments, 5 and 6 for a
// format too long, 7 from the rewrite, 8 and 9 from the formatting. Codes 1 to 7 leave the buffer
// untouched; 8 and 9 leave it empty. Only an exact "%s" gets the 1000-character cut, so a form
// such as "%-10s" passes unchanged. The caller's list is not advanced.
int safer_vsprintf(std::size_t size, char* buffer, const char* format, va_list* arguments) {
  if (buffer == nullptr) return 1;
  if (size < 1) return 2;
  if (format == nullptr) return 3;
  if (arguments == nullptr) return 4;
  const std::size_t length = std::strlen(format);
  if (length >= size) return 5;
  if (length >= kFormatArea) return 6;
  char work[kFormatArea];
  if (int rc = rewrite_format(format, work); rc != 0) return rc;
  va_list copy;
  va_copy(copy, *arguments);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int written = std::vsnprintf(buffer, size, work, copy);
#pragma GCC diagnostic pop
  va_end(copy);
  if (written < 0) {
    buffer[0] = '\0';
    return 8;
  }
  // Text that does not fit is dropped whole, not kept truncated: nine strings of 1000 characters
  // overflow an 8192-byte buffer and end here.
  if (static_cast<std::size_t>(written) >= size) {
    buffer[0] = '\0';
    return 9;
  }
  return 0;
}

void ldtr_write_text(uint32_t type, uint32_t id, uintptr_t object, const char* format,
                     va_list arguments) {
  char buffer[kTextBufferSize];
  va_list copy;
  // Where va_list is an array type, a parameter of that type is really a pointer, and its address
  // is not a va_list*. The local copy has the right type for safer_vsprintf.
  va_copy(copy, arguments);
  const int rc = safer_vsprintf(sizeof buffer, buffer, format, &copy);
  va_end(copy);
  // A failed format still yields a record, carrying the code in place of the text.
  if (rc != 0) std::snprintf(buffer, sizeof buffer, "!!! safer_vsprintf error %d !!!", rc);
  _trcWriteRec(type, id, object, static_cast<uint32_t>(std::strlen(buffer)), buffer, 0, 0, 0, 0);
}

void ldtr_write_plain(uint32_t type, uint32_t id, uintptr_t object) {
  _trcWriteRec(type, id, object, 0, nullptr, 0, 0, 0, 0);
}

void ldtr_write_exit(uint32_t id, uint32_t exit_kind, uint32_t mask, int32_t result,
                     uintptr_t object) {
  const uint32_t events = trcEvents;
  // Either mask or the bit just above it is enough to have the exit recorded.
  if ((events & (mask | (mask << 1))) == 0) return;
  uint32_t type;
  // A nonzero result gets its own type only when the upper bit is on: exit_kind 20 then gives 2 +
  // 8 = 10, so 0x030A0000, against 0x03140000 otherwise.
  if ((events & (mask << 1)) != 0 && result != 0)
    type = 0x03000000u | ((exit_kind / 10 + 8) << 16);
  else
    type = 0x03000000u | (exit_kind << 16);
  _trcWriteRec(type, id, object, sizeof result, &result, 0, 0, 0, 0);
}

void ldtr_message::debug(uint32_t level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_text_va(record_type_for_level(type_, level), level, 0, format, arguments);
  PrintDebugVa(level, format, arguments);
  va_end(arguments);
}

void ldtr_message::error(uint32_t id, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ldtr_write_text(type_, id, 0, format, arguments);
  va_end(arguments);
}

void ldtr_message::text(uint32_t id, uintptr_t object, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ldtr_write_text(type_, id, object, format, arguments);
  va_end(arguments);
}

void ldtr_event::write() { ldtr_write_plain(type_, id_, object_); }

void ldtr_event::write_probe(uint32_t probe) {
  // The probe is cut to its low byte and ORed in, so it can be read back only if that byte of id_
  // is zero: id_ 0x1200 with probe 0x105 gives 0x1205.
  ldtr_write_plain(type_, id_ | (probe & 0xFF), object_);
}

void ldtr_event::text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ldtr_write_text(type_, id_, object_, format, arguments);
  va_end(arguments);
}

void ldtr_event::text_for(uintptr_t object, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The given object replaces object_ for this record alone; the member is not changed.
  ldtr_write_text(type_, id_, object, format, arguments);
  va_end(arguments);
}

void ldtr_event::debug(uint32_t level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_text_va(record_type_for_level(type_, level), id_ | (level & 0xFF), object_, format,
                arguments);
  PrintDebugVa(level, format, arguments);
  va_end(arguments);
}

void ldtr_event::error(uint32_t probe, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ldtr_write_text(type_, id_ | (probe & 0xFF), object_, format, arguments);
  va_end(arguments);
}

void ldtr_event::error_for(uint32_t probe, uintptr_t object, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ldtr_write_text(type_, id_ | (probe & 0xFF), object, format, arguments);
  va_end(arguments);
}
