/* tracecore: the trace library behind every traced deliverable.
 *
 * trcEvents is the process-wide event mask word. Callers test one of its bits before they
 * build a record and never write it themselves; trc_set_events (or LDA_TRACE_EVENTS in the
 * environment, read when the library is loaded, a number in C notation such as 0x4000000)
 * changes it.
 *
 * _trcWriteRec writes one record: a record type word, a function identifier (or debug level
 * word), a pointer-sized value naming the object concerned (0 when none) and a payload of
 * length bytes (none: 0 and null). The last four arguments are reserved and always 0.
 *
 * Where a record goes: to the test sink when one is installed, else to the trace file when
 * one is open (trc_open_file, or LDA_TRACE_FILE in the environment), else nowhere. A file
 * record is one line: "type id object: payload" with the type, id and object in hex; a text
 * payload is written as it stands, without its trailing line feed, any other payload (the
 * 4-byte result of an exit record) as a decimal number.
 *
 * All calls are safe from any thread; records are written whole.
 */
#ifndef LDA_TRACECORE_H
#define LDA_TRACECORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile uint32_t trcEvents;

int _trcWriteRec(uint32_t type, uint32_t id, uintptr_t object, uint32_t length, const void* data,
                 uint32_t reserved1, uint32_t reserved2, uint32_t reserved3, uint32_t reserved4);

void trc_set_events(uint32_t mask);

/* Appends records to the file (created with mode 0600 when missing); null closes it.
 * 0, or -1 when the file cannot be opened (the previous file is then closed). */
int trc_open_file(const char* path);

/* The test sink receives every record instead of the file; null removes it. */
typedef void (*trc_record_sink)(uint32_t type, uint32_t id, uintptr_t object, uint32_t length,
                                const void* data);
void trc_set_sink(trc_record_sink sink);

#ifdef __cplusplus
}
#endif

#endif
