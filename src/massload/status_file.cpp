#include "status_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "format_text.h"
#include "home.h"
#include "load_fields.h"
#include "secure_file.h"

namespace lda::massload {

namespace {

// A line without its line end (LF, or CR LF); the last character of a line that has none
// stays.
std::string without_line_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The value of a status-file line: from its third character on.
std::string line_value(const std::string& line) { return line.size() > 2 ? line.substr(2) : ""; }

// "name state" of an "S" or "A" line's value: false when there is no blank after the name.
bool split_name_state(const std::string& value, std::string* name, int* state) {
  std::size_t blank = value.find(' ');
  if (blank == std::string::npos || blank == 0) return false;
  *name = value.substr(0, blank);
  *state = std::atoi(value.c_str() + blank + 1);
  return true;
}

constexpr const char* kHeader =
    "# #############################################\n"
    "# Massload status file: %s\n"
    "# Descriptions:\n"
    "# @ <last modified time (GMT) of this file>\n"
    "# ! <temporary directory of parsed files>\n"
    "# ? <the reason this file is generated>\n"
    "#    LOAD_FAIL: The file generated due to quarn load failure\n"
    "#    PARSE_ONLY: The file generated due to setting ACTION=PARSEONLY.\n"
    "#                The ACTION=LOADONLY is expected for the next run.\n"
    "# S  <system file name> <status>\n"
    "# A  <attribute file name> <status>\n"
    "#    status: 101 LOAD_READY\n"
    "#            102 LOAD_FAILED\n"
    "#            103 LOAD_SUCCEEDED\n"
    "# #############################################\n"
    "@ %s-GMT\n"
    "! %s\n"
    "? %s\n"
    "# #############################################\n";

// Folds the states the script appended to massload_status.tmp into status: 0, or 80.
int read_script_states(LoadStatus& status) {
  std::string path = tmp_path(status, kScriptStatusFile);
  std::ifstream in(path);
  if (!in) {
    std::printf("stream_out_status_file: Can't find tmp status file found(%s).\n", path.c_str());
    return 80;
  }
  std::string name;
  int state = 0;
  while (in >> name >> state) {
    int* cell = status.state_of(name);
    if (cell == nullptr) {
      std::fprintf(stderr, "stream_out_status_file: Can't find information of attribute %s !\n",
                   name.c_str());
      return 80;
    }
    *cell = state;
  }
  return 0;
}

}  // namespace

int* LoadStatus::state_of(const std::string& name) {
  if (name == kEntryFile) return &entry_state;
  if (name == kDescFile) return &desc_state;
  if (name == kGroupDescFile) return &grp_desc_state;
  if (name == kAclSrcFile) return &aclsrc_state;
  for (auto& [attribute, state] : attributes)
    if (attribute == name) return &state;
  if (attribute_known && !attribute_known(name)) return nullptr;
  attributes.emplace_back(name, 0);
  return &attributes.back().second;
}

std::string tmp_path(const LoadStatus& status, const std::string& name) {
  if (!status.tmp_dir.empty() && status.tmp_dir.back() == '/') return status.tmp_dir + name;
  return status.tmp_dir + "/" + name;
}

std::optional<std::string> get_etc_dir() {
  std::string home = lda::installation_home(lda::HomeKey::server);
  if (home.empty()) {
    std::fprintf(stderr, "get_etc_dir: registryGetHome failed.\n");
    return std::nullopt;
  }
  return home + (home.back() == '/' ? "" : "/") + "etc/";
}

std::optional<std::string> get_status_file() {
  std::optional<std::string> etc = get_etc_dir();
  if (!etc) {
    std::fprintf(stderr, "get_status_file: get_etc_dir failed.\n");
    return std::nullopt;
  }
  return *etc + kStatusFileName;
}

int failure_recovery(LoadStatus& status) {
  if (status.status_file.empty()) {
    std::optional<std::string> file = get_status_file();
    if (!file) {
      std::fprintf(stderr, "failure_recovery: get_status_file failed.\n");
      return -1;
    }
    status.status_file = *file;
  }
  if (get_header(status) != 0) {
    std::fprintf(stderr, "failure_recovery: get_header failed.\n");
    return -1;
  }
  return status.recovery_reason == RECOVERY_LOAD_FAILED ? 1 : 0;
}

int get_header(LoadStatus& status) {
  std::ifstream in(status.status_file);
  if (!in) {
    std::printf("No status file found(%s). A clean start.\n", status.status_file.c_str());
    return 0;
  }
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = without_line_end(raw);
    switch (line.empty() ? '\0' : line[0]) {
      case '!': status.tmp_dir = line_value(line); break;
      case '@': status.status_time = line_value(line); break;
      case '?':
        if (line_value(line) == "LOAD_FAILED") {
          status.recovery_reason = RECOVERY_LOAD_FAILED;
        } else if (line_value(line) == "PARSE_ONLY") {
          status.recovery_reason = RECOVERY_PARSE_ONLY;
        } else {
          std::fprintf(stderr,
                       "get_header: invalid generated-due-to value. Only LOAD_FAILED/PARSE_ONLY "
                       "are valid.The input is:\n%s\n",
                       line.c_str());
          return 80;
        }
        break;
      case '#':
      case 'A':
      case 'S': break;
      default: std::fprintf(stderr, "get_header: invalid leading character.\n%s\n", line.c_str());
        return 80;
    }
  }
  return 0;
}

int stream_in_status_file(LoadStatus& status) {
  std::ifstream in(status.status_file);
  if (!in) return 0;
  std::printf("==> Start to read status file %s\n", status.status_file.c_str());
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = without_line_end(raw);
    std::printf("%s\n", line.c_str());
    char kind = line.empty() ? '\0' : line[0];
    if (kind == '!' || kind == '#' || kind == '?' || kind == '@') continue;
    if (kind != 'S' && kind != 'A') {
      std::fprintf(stderr, "stream_in_status_file: invalid leading character.\n%s\n", line.c_str());
      return 80;
    }
    std::string name;
    int state = 0;
    if (!split_name_state(line_value(line), &name, &state)) return 80;
    if (kind == 'S') {
      bool system = name == kEntryFile || name == kDescFile || name == kGroupDescFile ||
                    name == kAclSrcFile;
      if (system) *status.state_of(name) = state;
      continue;
    }
    int* cell = status.state_of(name);
    if (cell == nullptr || cell == &status.entry_state || cell == &status.desc_state ||
        cell == &status.grp_desc_state || cell == &status.aclsrc_state) {
      std::fprintf(stderr, "stream_in_status_file: invalid attributename. The input is:\n%s\n",
                   line.c_str());
      return 80;
    }
    *cell = state;
  }
  return 0;
}

int write_status_file(const LoadStatus& status, int reason) {
  std::optional<std::string> stamp = get_gmt_timestamp();
  std::string text = format_text(kHeader, status.status_file.c_str(), stamp.value_or("").c_str(),
                                status.tmp_dir.c_str(),
                                reason == RECOVERY_LOAD_FAILED ? "LOAD_FAILED" : "PARSE_ONLY");
  const std::pair<const char*, int> system[] = {{kEntryFile, status.entry_state},
                                                {kDescFile, status.desc_state},
                                                {kGroupDescFile, status.grp_desc_state},
                                                {kAclSrcFile, status.aclsrc_state}};
  for (const auto& [name, state] : system)
    text += "S " + std::string(name) + " " + std::to_string(state) + "\n";
  for (const auto& [name, state] : status.attributes)
    if (state != 0) text += "A " + name + " " + std::to_string(state) + "\n";
  text += "# #############################################\n";
  try {
    lda::write_file_atomically(status.status_file, text, 0600);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "stream_out_status_file: Can't create status file(%s).\n",
                 status.status_file.c_str());
    return 80;
  }
  return 0;
}

int stream_out_status_file(LoadStatus& status, int reason) {
  if (reason == RECOVERY_LOAD_FAILED) {
    int rc = read_script_states(status);
    if (rc != 0) return rc;
  }
  return write_status_file(status, reason);
}

bool status_file_exists(const LoadStatus& status) {
  std::ifstream in(status.status_file);
  return static_cast<bool>(in);
}

int get_restartcount(const LoadStatus& status, const std::string& file, long* count) {
  std::string path = tmp_path(status, file + ".msgs");
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "get_restartcount: fopen %s failed.\n", path.c_str());
    return RESTART_UNUSABLE;
  }
  int point = RESTART_LOAD;
  bool consistent = true;
  long pending = 0;
  long records = 0;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = without_line_end(raw);
    std::size_t blank = line.find(' ');
    if (line.empty() || blank == std::string::npos) continue;
    std::string id = line.substr(0, blank);
    std::size_t text_at = line.find_first_not_of(' ', blank);
    std::string text = text_at == std::string::npos ? "" : line.substr(text_at);
    const auto phase = [&](int load, int build, int del) {
      if (text.find("LOAD") != std::string::npos) point = load;
      else if (text.find("BUILD") != std::string::npos) point = build;
      else if (text.find("DELETE") != std::string::npos) point = del;
    };
    if (id == "SQL3500W") {
      phase(RESTART_LOAD, RESTART_BUILD, RESTART_DELETE);
    } else if (id == "SQL3515W") {
      phase(RESTART_LOAD_DONE, RESTART_BUILD_DONE, RESTART_DELETE_DONE);
    } else if (id == "SQL3519W") {
      consistent = false;
      std::size_t quote = text.find('"');
      if (quote != std::string::npos) pending = std::atol(text.c_str() + quote + 1);
    } else if (id == "SQL3520W") {
      consistent = true;
      records = pending;
    }
  }
  *count = records;
  if (point == RESTART_LOAD && !consistent) return RESTART_LOAD_UNSURE;
  const char* finished = point == RESTART_LOAD_DONE    ? "LOAD"
                         : point == RESTART_BUILD_DONE ? "BUILD"
                         : point == RESTART_DELETE_DONE ? "DELETE"
                                                        : nullptr;
  if (finished != nullptr) {
    std::fprintf(stderr,
                 "The status file indicates %s failed but %s indicates it finished the phase %s "
                 "successfully. The massload will stop\n",
                 file.c_str(), path.c_str(), finished);
    return RESTART_UNUSABLE;
  }
  return point;
}

int read_load_rc(const LoadStatus& status) {
  std::FILE* in = std::fopen(tmp_path(status, kScriptResultFile).c_str(), "r");
  if (in == nullptr) return -2;
  int rc = 0;
  int fields = std::fscanf(in, "%d", &rc);
  std::fclose(in);
  return fields == 1 ? rc : -2;
}

}  // namespace lda::massload
