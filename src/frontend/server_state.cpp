/*
 * Keeps the single settings object, created at first use, and frees its raw pointers before a
 * fresh struct overwrites them.
 */
#include "server_state.h"

#include <cstdlib>

#include "backend.h"
#include "utilcore_server.h"

ServerState& server_state() {
  static ServerState state;
  return state;
}

void reset_server_state() {
  reset_backends();
  ServerState& s = server_state();
  std::free(s.master_server.ms_url);
  slapi_plugin_list_free(s.extended_ops);
  slapi_plugin_list_free(s.audit_plugins);
  s = ServerState();
  slapi_global = {nullptr, nullptr, nullptr};
}
