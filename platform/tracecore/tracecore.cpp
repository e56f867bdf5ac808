/*
 * Passes trace records on unchanged to a sink, or formats them as text lines for a file, choosing
 * the destination afresh for each record. One mutex guards both the sink and the open file, so
 * neither can change in the middle of a write. The event mask lies outside that lock and is not
 * consulted on writing, because callers test it first.
 */
#include "tracecore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
volatile uint32_t trcEvents = 0;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The mutex and the empty pointers are constant-initialized, so the load-time constructor below
// can already use them.
std::mutex g_mutex;
trc_record_sink g_sink = nullptr;
std::unique_ptr<std::FILE, FileCloser> g_file;

std::string record_line(uint32_t type, uint32_t id, uintptr_t object, uint32_t length,
                        const void* data) {
  char head[80];
  std::snprintf(head, sizeof head, "%08x %08x %lx: ", static_cast<unsigned>(type),
                static_cast<unsigned>(id), static_cast<unsigned long>(object));
  std::string line(head);
  const unsigned kind = (type >> 16) & 0xFF;
  const bool exit_record = kind == 0x21 || kind == 0x0B || kind == 0x2B || kind == 0x0C;
  // For example, type 0x00210000, id 1, object 0 and a 4-byte result of 34 give "00210000 00000001
  // 0: 34".
  if (exit_record && data != nullptr && length == 4) {
    int32_t result = 0;
    std::memcpy(&result, data, sizeof result);
    line += std::to_string(result);
  } else if (data != nullptr) {
    line.append(static_cast<const char*>(data), length);
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  line += '\n';
  return line;
}

// The environment may switch tracing on for a whole run without code changes.
__attribute__((constructor)) void trc_from_environment() {
  if (const char* events = std::getenv("LDA_TRACE_EVENTS"); events != nullptr && *events)
    trcEvents = static_cast<uint32_t>(std::strtoul(events, nullptr, 0));
  if (const char* file = std::getenv("LDA_TRACE_FILE"); file != nullptr && *file)
    trc_open_file(file);
}

}  // namespace

extern "C" void trc_set_events(uint32_t mask) { trcEvents = mask; }

extern "C" int trc_open_file(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Closing comes first, so the old file is gone even when the open below fails.
  g_file.reset();
  if (path == nullptr) return 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    return -1;
  }
  g_file.reset(file);
  return 0;
}

extern "C" void trc_set_sink(trc_record_sink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = sink;
}

extern "C" int _trcWriteRec(uint32_t type, uint32_t id, uintptr_t object, uint32_t length,
                            const void* data, uint32_t, uint32_t, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sink != nullptr) {
    // The sink runs with the non-recursive mutex held, so it must not call back into this
    // library's locking functions.
    g_sink(type, id, object, length, data);
    return 0;
  }
  if (!g_file) return 0;
  std::string line = record_line(type, id, object, length, data);
  std::fwrite(line.data(), 1, line.size(), g_file.get());
  std::fflush(g_file.get());
  return 0;
}
