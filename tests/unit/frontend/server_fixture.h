// What the server front end's tests share: a clean server state per test, the messages and
// trace texts each test produced, and files written into a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "../support/temp_dir.h"
#include "init.h"
#include "ldtr.h"
#include "msgcore.h"
#include "server_state.h"
#include "srvplugapi_host.h"
#include "tracecore.h"
#include "utilcore_server.h"

// Gives each front-end test a reset server and lets it look up what the server reported. SetUp
// installs two sinks that copy messages and non-empty trace texts into lists shared by the whole
// test program, and then runs init(); the helpers search those lists. TearDown resets the state
// and removes the sinks, while the lists stay until the next SetUp clears them.
struct Message {
  int number;
  std::vector<std::string> arguments;
};

inline std::vector<Message>& messages() {
  static std::vector<Message> list;
  return list;
}
inline std::vector<std::string>& traces() {
  static std::vector<std::string> list;
  return list;
}

inline void record_message(const msgcore_record* record) {
  Message m{record->number, {}};
  for (int i = 0; i < record->argument_count; ++i) m.arguments.emplace_back(record->arguments[i]);
  messages().push_back(std::move(m));
}

inline void record_trace(uint32_t, uint32_t, uintptr_t, uint32_t length, const void* data) {
  if (data != nullptr && length > 0)
    traces().emplace_back(static_cast<const char*>(data), length);
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("LDA_STAGE_HOME")) setenv("LDAPHOME", home, 1);
    reset_server_state();
    ldcf_api_schema_reset();
    write_ldap_syslog(0);
    messages().clear();
    traces().clear();
    msgcore_set_sink(record_message);
    trc_set_sink(record_trace);
    trc_set_events(LDTR_MASK_DEBUG);
    set_base_directory(dir_.path().c_str());
    // Last, so that what init() reports already reaches the emptied lists.
    init();
  }
  void TearDown() override {
    reset_server_state();
    set_base_directory(nullptr);
    trc_set_events(0);
    trc_set_sink(nullptr);
    msgcore_set_sink(nullptr);
    slapi_host_clear_faults();
  }

  // Writes a file into the temporary directory and returns its path.
  std::string write(const std::string& name, const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(dir_.file(name)) << text;
    return dir_.file(name);
  }

  bool has_message(int number) const {
    for (const Message& m : messages())
      if (m.number == number) return true;
    return false;
  }
  // The pointer goes into the list and is good until the next message is added or the list is
  // cleared.
  const Message* message(int number) const {
    for (const Message& m : messages())
      if (m.number == number) return &m;
    return nullptr;
  }
  bool traced(const std::string& text) const {
    for (const std::string& t : traces())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir dir_{"lda-frontend"};
};
