// A "database" plug-in for the front end's tests: its configure function appends one line
// per call to the file RECORDPLUG_LOG names:
//   config file=<file> line=<n> mode=<m> args=<argument>|<argument>...
// and its init function one line "init <type>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "slapi_backend.h"
#include "srvplugapi.h"

namespace {

void append(const std::string& text) {
  const char* path = std::getenv("RECORDPLUG_LOG");
  if (path == nullptr) return;
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", text.c_str());
    std::fclose(log);
  }
}

int record_config(Slapi_PBlock* pb) {
  char* file = nullptr;
  int line = 0;
  int mode = -1;
  int argc = 0;
  char** argv = nullptr;
  slapi_pblock_get(pb, SLAPI_CONF_FILE_NAME, &file);
  slapi_pblock_get(pb, SLAPI_CONF_LINE_NUMBER, &line);
  slapi_pblock_get(pb, SLAPI_CONF_MODE, &mode);
  slapi_pblock_get(pb, SLAPI_CONF_ARG_COUNT, &argc);
  slapi_pblock_get(pb, SLAPI_CONF_ARG_VECTOR, &argv);
  std::string text = "config file=" + std::string(file != nullptr ? file : "-") +
                     " line=" + std::to_string(line) + " mode=" + std::to_string(mode) + " args=";
  for (int i = 0; i < argc && argv != nullptr; ++i) text += (i > 0 ? "|" : "") + std::string(argv[i]);
  append(text);
  return 0;
}

int record_backend_init(Backend* be) {
  append(std::string("init ") + (be != nullptr && be->be_type != nullptr ? be->be_type : "-"));
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int record_init(Slapi_PBlock* pb) {
  return slapi_pblock_set(pb, SLAPI_PLUGIN_DB_CONFIG_FN, reinterpret_cast<void*>(&record_config)) ||
         slapi_pblock_set(pb, SLAPI_PLUGIN_DB_INIT_FN, reinterpret_cast<void*>(&record_backend_init));
}
