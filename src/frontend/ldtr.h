// The trace front end: how massload, widcol and the server plug-ins write trace records.
//
// Every deliverable links its own copy (the static library lda_ldtr) and so has its own
// tracer object, ldtr_fun. The front end filters nothing by itself: a call site tests one bit
// of tracecore's trcEvents first and only then builds a record, so a disabled record costs
// one test and evaluates none of its arguments. The LDTR_* macros below do exactly that;
// use them rather than calling the record writers bare.
//
// Records go to tracecore's _trcWriteRec; debug texts are also mirrored to the client
// library's debug print (PrintDebugVa). Nothing here fails towards its caller: a text that
// cannot be formatted is written as "!!! safer_vsprintf error N !!!".
//
// Never pass a password, a cookie or any other secret as a trace argument.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dirclient_debug.h"
#include "tracecore.h"

// Record types and the mask bit a call site tests before writing each.
inline constexpr uint32_t LDTR_TYPE_MEMORY_ERROR = 0x03020000;  // out of memory, probe number
inline constexpr uint32_t LDTR_MASK_MEMORY_ERROR = 0x2;
inline constexpr uint32_t LDTR_TYPE_STORE_ERROR = 0x03040000;  // store-handle errors
inline constexpr uint32_t LDTR_MASK_STORE_ERROR = 0x8;
inline constexpr uint32_t LDTR_TYPE_ERROR = 0x03050000;  // errors that stop or reject work
inline constexpr uint32_t LDTR_MASK_ERROR = 0x10;
inline constexpr uint32_t LDTR_TYPE_WARNING = 0x03070000;
inline constexpr uint32_t LDTR_MASK_WARNING = 0x40;
inline constexpr uint32_t LDTR_TYPE_MAIN_ENTRY = 0x03200000;  // entry of a main-level scope
inline constexpr uint32_t LDTR_MASK_MAIN = 0x1000;            // main-level entry and exit
inline constexpr uint32_t LDTR_MASK_MAIN_ERROR_EXIT = 0x2000;
inline constexpr uint32_t LDTR_TYPE_ENTRY = 0x032A0000;  // function entry, no payload
inline constexpr uint32_t LDTR_MASK_FUNCTION = 0x10000;
inline constexpr uint32_t LDTR_MASK_FUNCTION_ERROR_EXIT = 0x20000;
inline constexpr uint32_t LDTR_TYPE_DEBUG = 0x03400000;
inline constexpr uint32_t LDTR_MASK_DEBUG = 0x4000000;

// Exit kinds of the two scope flavours.
inline constexpr uint32_t LDTR_EXIT_MAIN = 33;      // exit records 0x03210000 / 0x030B0000
inline constexpr uint32_t LDTR_EXIT_FUNCTION = 43;  // exit records 0x032B0000 / 0x030C0000

// Debug level words (0xC8nn0000, the debug print's own): they go unchanged to the debug print.
inline constexpr uint32_t LDTR_LEVEL_ENTRY_EXIT = DIRCLIENT_DEBUG_ENTRY_EXIT;
inline constexpr uint32_t LDTR_LEVEL_REPLICATION = DIRCLIENT_DEBUG_REPLICATION;
inline constexpr uint32_t LDTR_LEVEL_SSL = DIRCLIENT_DEBUG_SSL;
inline constexpr uint32_t LDTR_LEVEL_FILTER = DIRCLIENT_DEBUG_FILTER;
inline constexpr uint32_t LDTR_LEVEL_THREAD = DIRCLIENT_DEBUG_THREAD;
inline constexpr uint32_t LDTR_LEVEL_REPLICATION_PROCESSING =
    DIRCLIENT_DEBUG_REPLICATION_PROCESSING;
inline constexpr uint32_t LDTR_LEVEL_CONFIG = DIRCLIENT_DEBUG_CONFIG;
inline constexpr uint32_t LDTR_LEVEL_PROGRESS = DIRCLIENT_DEBUG_PROGRESS;
// A debug text at this level is written as a warning record (0x03070000).
inline constexpr uint32_t LDTR_LEVEL_ERROR = DIRCLIENT_DEBUG_ERROR;
inline constexpr uint32_t LDTR_LEVEL_PLUGIN = DIRCLIENT_DEBUG_PLUGIN;

// Formats like vsnprintf into buffer (size bytes), with every plain "%s" cut at 1000
// characters. 0 on success; 1 null buffer, 2 size below 1, 3 null format, 4 null argument
// list, 5 format not shorter than size, 6 format of 500 characters or more, 7 rewritten
// format over 500 characters, 8 formatting error, 9 text does not fit. Never writes beyond
// size bytes. The argument list is used through a copy; the caller's stays usable.
int safer_vsprintf(std::size_t size, char* buffer, const char* format, va_list* arguments);

// The record writers under the objects below.
void ldtr_write_text(uint32_t type, uint32_t id, uintptr_t object, const char* format,
                     va_list arguments);
void ldtr_write_plain(uint32_t type, uint32_t id, uintptr_t object);
// Writes a scope's exit record when trcEvents has mask or mask * 2: the error exit type when
// it has mask * 2 and the result is not 0, else the normal one. Payload: the 4-byte result.
void ldtr_write_exit(uint32_t id, uint32_t exit_kind, uint32_t mask, int32_t result,
                     uintptr_t object);

// A record type with no function identifier: for texts written where no scope is open.
class ldtr_message {
 public:
  explicit ldtr_message(uint32_t type) : type_(type) {}
  // Text record with id = level and object 0, mirrored to PrintDebugVa(level, ...).
  void debug(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void error(uint32_t id, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void text(uint32_t id, uintptr_t object, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  uint32_t type() const { return type_; }

 private:
  uint32_t type_;
};

// A record type inside a scope: carries the scope's function identifier and object.
class ldtr_event {
 public:
  ldtr_event(uint32_t id, uint32_t type, uintptr_t object)
      : id_(id), type_(type), object_(object) {}
  void write();
  void write_probe(uint32_t probe);
  void text(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void text_for(uintptr_t object, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // id = function id | (level & 0xFF); mirrored to PrintDebugVa.
  void debug(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // id = function id | (probe & 0xFF); no mirror.
  void error(uint32_t probe, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void error_for(uint32_t probe, uintptr_t object, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  uint32_t id() const { return id_; }
  uint32_t type() const { return type_; }
  uintptr_t object() const { return object_; }

 private:
  uint32_t id_;
  uint32_t type_;
  uintptr_t object_;
};

// One per deliverable (ldtr_fun): maps a record type to a message.
class ldtr_tracer {
 public:
  ldtr_message operator()(uint32_t type) const { return ldtr_message(type); }
};
// Makes the deliverable's tracer during its static initialisation (in a plug-in, when the
// server loads the library).
ldtr_tracer ldtr_tracer_init();
extern ldtr_tracer ldtr_fun;

// One per traced function, on its stack. Id: the function identifier (low byte 0); ExitKind
// LDTR_EXIT_MAIN with Mask LDTR_MASK_MAIN, or LDTR_EXIT_FUNCTION with LDTR_MASK_FUNCTION.
// The exit record is written when the scope ends, also on an early return.
template <uint32_t Id, uint32_t ExitKind, uint32_t Mask>
class ldtr_scope {
 public:
  explicit ldtr_scope(uintptr_t object = 0) : object_(object) {}
  ~ldtr_scope() {
    if ((trcEvents & (Mask | (Mask << 1))) != 0)
      ldtr_write_exit(Id, ExitKind, Mask, result_, object_);
  }
  ldtr_scope(const ldtr_scope&) = delete;
  ldtr_scope& operator=(const ldtr_scope&) = delete;

  ldtr_event operator()(uint32_t type) const { return ldtr_event(Id, type, object_); }
  int32_t set_rc(int32_t result) {
    result_ = result;
    return result;
  }
  int32_t rc() const { return result_; }
  uintptr_t object() const { return object_; }
  static constexpr uint32_t mask = Mask;

 private:
  int32_t result_ = 0;
  uintptr_t object_;
};

template <uint32_t Id>
using ldtr_function_scope = ldtr_scope<Id, LDTR_EXIT_FUNCTION, LDTR_MASK_FUNCTION>;
template <uint32_t Id>
using ldtr_main_scope = ldtr_scope<Id, LDTR_EXIT_MAIN, LDTR_MASK_MAIN>;

// Call-site forms: each tests its bit first, so disabled records evaluate no argument.
// Function entry (no payload).
#define LDTR_ENTRY(scope)                                                        \
  do {                                                                           \
    if ((trcEvents & LDTR_MASK_FUNCTION) != 0) (scope)(LDTR_TYPE_ENTRY).write(); \
  } while (0)
// Main-level entry text, such as "Trace initialized in main.\n".
#define LDTR_MAIN_ENTRY(scope, ...)                                                         \
  do {                                                                                      \
    if ((trcEvents & LDTR_MASK_MAIN) != 0) (scope)(LDTR_TYPE_MAIN_ENTRY).text(__VA_ARGS__); \
  } while (0)
// Debug text outside any scope: LDTR_DEBUG(LDTR_LEVEL_CONFIG, "reading %s\n", name).
#define LDTR_DEBUG(level, ...)                                                                     \
  do {                                                                                             \
    if ((trcEvents & LDTR_MASK_DEBUG) != 0) ldtr_fun(LDTR_TYPE_DEBUG).debug((level), __VA_ARGS__); \
  } while (0)
// Debug text inside a scope.
#define LDTR_SCOPE_DEBUG(scope, level, ...)                                                       \
  do {                                                                                            \
    if ((trcEvents & LDTR_MASK_DEBUG) != 0) (scope)(LDTR_TYPE_DEBUG).debug((level), __VA_ARGS__); \
  } while (0)
// Error with a probe number inside a scope: LDTR_SCOPE_ERROR(scope, LDTR_TYPE_ERROR,
// LDTR_MASK_ERROR, 3, "cannot open %s\n", name).
#define LDTR_SCOPE_ERROR(scope, type, mask, probe, ...)                       \
  do {                                                                        \
    if ((trcEvents & (mask)) != 0) (scope)(type).error((probe), __VA_ARGS__); \
  } while (0)
