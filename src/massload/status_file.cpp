/*
 * Keeps a load's state in a text status file and reads it back on a later run. failure_recovery
 * finds the file and takes its header through get_header; stream_in_status_file then reads the
 * same file for the load states, which state_of maps to cells in bkinfo or in the attribute table.
 * stream_out_status_file goes the other way, first folding in the script's states after a failed
 * load. The remaining functions read the load messages, the script's result and the ACL mode from
 * the temporary directory, so tmp_dir must be set before they are called.
 */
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
#include "store_attr_info.h"

namespace lda::massload {

namespace {

// A line without its line end (LF, or CR LF); the last character of a line that has none
// stays.
std::string without_line_end(std::string line) {
  // LF goes before CR, so "abc\r\n" becomes "abc". Lines from getline have already lost their LF,
  // which leaves the CR to remove.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The value of a status-file line: from its third character on.
std::string line_value(const std::string& line) { return line.size() > 2 ? line.substr(2) : ""; }

// "name state" of an "S" or "A" line's value: false when there is no blank after the name.
bool split_name_state(const std::string& value, std::string* name, int* state) {
  // A value such as "x 103" gives the name "x" and state 103. A leading blank is refused because
  // the name would be empty, and text that is not a number gives state 0.
  std::size_t blank = value.find(' ');
  if (blank == std::string::npos || blank == 0) return false;
  *name = value.substr(0, blank);
  *state = std::atoi(value.c_str() + blank + 1);
  return true;
}

// Both prefixes serve the writer and get_header, so a change here also changes what can be read
// back. Their leading "#" makes stream_in_status_file pass over them.
constexpr const char* kStageComment = "# stage: ";
constexpr const char* kInputComment = "# input: ";

// The four %s take the status file's path, the time stamp, the temporary directory and the reason,
// in that order. The marks before the last three are two characters long, which is what line_value
// cuts off.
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

// Folds the states the script appended to massload_status.tmp into info: 0, or 80.
int read_script_states(bkinfo& info) {
  std::string path = tmp_path(info, kScriptStatusFile);
  std::ifstream in(path);
  if (!in) {
    std::printf("stream_out_status_file: Can't find tmp status file found(%s).\n", path.c_str());
    return 80;
  }
  std::string name;
  int state = 0;
  // Pairs are applied in file order, so the last state given for a name wins. An unknown name ends
  // the reading, but the states before it have already been stored.
  while (in >> name >> state) {
    int* cell = state_of(info, name);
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

// The result points at the live state, so writing through it updates info or the attribute itself.
// The four system names are tested first and therefore hide an attribute of the same name.
int* state_of(bkinfo& info, const std::string& name) {
  if (name == kEntryFile) return &info.entry_state;
  if (name == kDescFile) return &info.desc_state;
  if (name == kGroupDescFile) return &info.grp_desc_state;
  if (name == kAclSrcFile) return &info.aclsrc_state;
  attr_info* attribute = attr_get_info(name.c_str());
  return attribute != nullptr ? &attribute->ai_load_state : nullptr;
}

std::string tmp_path(const bkinfo& info, const std::string& name) {
  if (!info.tmp_dir.empty() && info.tmp_dir.back() == '/') return info.tmp_dir + name;
  return info.tmp_dir + "/" + name;
}

std::optional<std::string> get_etc_dir() {
  std::string home = lda::installation_home(lda::HomeKey::server);
  if (home.empty()) {
    std::fprintf(stderr, "get_etc_dir: registryGetHome failed.\n");
    return std::nullopt;
  }
  // The result ends in a slash whether or not home does, so get_status_file can append the file
  // name directly.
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

int failure_recovery(bkinfo& info) {
  if (info.status_file.empty()) {
    std::optional<std::string> file = get_status_file();
    if (!file) {
      std::fprintf(stderr, "failure_recovery: get_status_file failed.\n");
      return -1;
    }
    info.status_file = *file;
  }
  if (get_header(info) != 0) {
    std::fprintf(stderr, "failure_recovery: get_header failed.\n");
    return -1;
  }
  // A missing status file also gets here, because get_header returns 0 for it and leaves
  // recovery_reason as the caller set it. PARSE_ONLY gives 0, as no failed load has to be
  // recovered.
  return info.recovery_reason == RECOVERY_LOAD_FAILED ? 1 : 0;
}

int get_header(bkinfo& info) {
  std::ifstream in(info.status_file);
  if (!in) {
    std::printf("No status file found(%s). A clean start.\n", info.status_file.c_str());
    return 0;
  }
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = without_line_end(raw);
    // An empty line is mapped to a null character and so falls to the default case, which rejects
    // the file with 80.
    switch (line.empty() ? '\0' : line[0]) {
      case '!': info.tmp_dir = line_value(line); break;
      case '@': info.status_time = line_value(line); break;
      case '?':
        if (line_value(line) == "LOAD_FAILED") {
          info.recovery_reason = RECOVERY_LOAD_FAILED;
        } else if (line_value(line) == "PARSE_ONLY") {
          info.recovery_reason = RECOVERY_PARSE_ONLY;
        } else {
          std::fprintf(stderr,
                       "get_header: invalid generated-due-to value. Only LOAD_FAILED/PARSE_ONLY "
                       "are valid.The input is:\n%s\n",
                       line.c_str());
          return 80;
        }
        break;
      case '#':
        // rfind from position 0 is a prefix test: "# stage: load" sets stage to "load", while
        // other comment lines change nothing.
        if (line.rfind(kStageComment, 0) == 0) info.stage = line.substr(std::strlen(kStageComment));
        if (line.rfind(kInputComment, 0) == 0)
          info.input_file = line.substr(std::strlen(kInputComment));
        break;
      case 'A':
      // State lines are accepted but not used here; stream_in_status_file reads them.
      case 'S': break;
      default: std::fprintf(stderr, "get_header: invalid leading character.\n%s\n", line.c_str());
        return 80;
    }
  }
  return 0;
}

int stream_in_status_file(bkinfo& info) {
  std::ifstream in(info.status_file);
  if (!in) return 0;
  std::printf("==> Start to read status file %s\n", info.status_file.c_str());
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
      // An unknown name on an "S" line is passed over, while on an "A" line it stops the reading
      // with 80.
      if (name == kEntryFile || name == kDescFile || name == kGroupDescFile ||
          name == kAclSrcFile)
        *state_of(info, name) = state;
      continue;
    }
    int* cell = state_of(info, name);
    // state_of also resolves the system names, so a non-null cell is not enough: without this test
    // an "A" line could overwrite a system file's state.
    bool system_name = name == kEntryFile || name == kDescFile || name == kGroupDescFile ||
                       name == kAclSrcFile;
    if (cell == nullptr || system_name) {
      std::fprintf(stderr, "stream_in_status_file: invalid attributename. The input is:\n%s\n",
                   line.c_str());
      return 80;
    }
    *cell = state;
  }
  return 0;
}

int write_status_file(const bkinfo& info, int reason) {
  // Without a time stamp the file is still written, with an empty time before "-GMT".
  std::optional<std::string> stamp = get_gmt_timestamp();
  std::string text = format_text(kHeader, info.status_file.c_str(), stamp.value_or("").c_str(),
                                info.tmp_dir.c_str(),
                                reason == RECOVERY_LOAD_FAILED ? "LOAD_FAILED" : "PARSE_ONLY");
  if (!info.input_file.empty()) text += kInputComment + info.input_file + "\n";
  if (!info.stage.empty()) text += kStageComment + info.stage + "\n";
  const std::pair<const char*, int> system[] = {{kEntryFile, info.entry_state},
                                                {kDescFile, info.desc_state},
                                                {kGroupDescFile, info.grp_desc_state},
                                                {kAclSrcFile, info.aclsrc_state}};
  // The system states are written even when 0, unlike those of attributes, where 0 leaves the line
  // out.
  for (const auto& [name, state] : system)
    text += "S " + std::string(name) + " " + std::to_string(state) + "\n";
  // The callback captures nothing, so the text being built reaches it through the void pointer.
  attr_info_apply(
      [](attr_info* attribute, void* out) {
        if (attribute->ai_load_state != 0)
          *static_cast<std::string*>(out) += format_text("A %s %d\n", attribute->ai_name,
                                                          attribute->ai_load_state);
        return 0;
      },
      &text);
  text += "# #############################################\n";
  try {
    // The whole text is ready before the file is touched, and the atomic write keeps a reader from
    // meeting half of it. Mode 0600 limits access to the owner.
    lda::write_file_atomically(info.status_file, text, 0600);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "stream_out_status_file: Can't create status file(%s).\n",
                 info.status_file.c_str());
    return 80;
  }
  return 0;
}

int stream_out_status_file(bkinfo& info, int reason) {
  // Only a failed load has script states to fold in. An error there returns before writing, so the
  // status file on disk stays as it was.
  if (reason == RECOVERY_LOAD_FAILED) {
    int rc = read_script_states(info);
    if (rc != 0) return rc;
  }
  return write_status_file(info, reason);
}

bool status_file_exists(const bkinfo& info) {
  // The test is whether the file opens for reading, so one that exists but cannot be read counts
  // as absent.
  std::ifstream in(info.status_file);
  return static_cast<bool>(in);
}

int get_restartcount(const bkinfo& info, const std::string& file, long* count) {
  std::string path = tmp_path(info, file + ".msgs");
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "get_restartcount: fopen %s failed: %s\n", path.c_str(),
                 std::strerror(errno));
    return RESTART_UNUSABLE;
  }
  // A message file that names no phase counts as stopped in LOAD with 0 records.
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
    // The first word found decides, in the order LOAD, BUILD, DELETE; a text with none of them
    // leaves point unchanged.
    const auto phase = [&](int load, int build, int del) {
      if (text.find("LOAD") != std::string::npos) point = load;
      else if (text.find("BUILD") != std::string::npos) point = build;
      else if (text.find("DELETE") != std::string::npos) point = del;
    };
    // SQL3500W announces the start of a phase and SQL3515W its end. The last such message wins, so
    // a finished LOAD followed by the start of BUILD gives RESTART_BUILD.
    if (id == "SQL3500W") {
      phase(RESTART_LOAD, RESTART_BUILD, RESTART_DELETE);
    } else if (id == "SQL3515W") {
      phase(RESTART_LOAD_DONE, RESTART_BUILD_DONE, RESTART_DELETE_DONE);
    } else if (id == "SQL3519W") {
      consistent = false;
      std::size_t quote = text.find('"');
      // The count stands in quotes, and atol stops at the closing one. It waits in pending until
      // SQL3520W confirms the consistency point: after a confirmed "5000" and an unconfirmed
      // "10000", the count is 5000 and consistent is false.
      if (quote != std::string::npos) pending = std::atol(text.c_str() + quote + 1);
    } else if (id == "SQL3520W") {
      consistent = true;
      records = pending;
    }
  }
  *count = records;
  // An open consistency point matters only while loading; in the later phases point is returned as
  // it is.
  if (point == RESTART_LOAD && !consistent) return RESTART_LOAD_UNSURE;
  // A finished phase as the last message contradicts the failure recorded in the status file, so
  // no restart point is given.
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

const char* acl_mode_name(int acl_mode) {
  // A mode other than the two tested is named "fast".
  return acl_mode == ACL_MODE_NONE ? "no" : acl_mode == ACL_MODE_PER_ENTRY ? "yes" : "fast";
}

int write_acl_record(const bkinfo& info, int acl_mode) {
  std::string path = tmp_path(info, kAclRecordFile);
  try {
    lda::write_file_atomically(path, format_text("ACLCHECK=%s\n", acl_mode_name(acl_mode)), 0600);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Cannot write %s: %s\n", path.c_str(), e.what());
    return 80;
  }
  return 0;
}

std::optional<int> read_acl_record(const bkinfo& info) {
  std::ifstream in(tmp_path(info, kAclRecordFile));
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The names come from acl_mode_name, as in write_acl_record, so both sides stay in step. The
  // first line must match exactly; otherwise there is no mode.
  for (int mode : {ACL_MODE_NONE, ACL_MODE_PER_ENTRY, ACL_MODE_FAST})
    if (line == std::string("ACLCHECK=") + acl_mode_name(mode)) return mode;
  return std::nullopt;
}

int read_load_rc(const bkinfo& info) {
  std::FILE* in = std::fopen(tmp_path(info, kScriptResultFile).c_str(), "r");
  if (in == nullptr) return -2;
  int rc = 0;
  int fields = std::fscanf(in, "%d", &rc);
  std::fclose(in);
  // A file without a leading number gives -2, the same as one that cannot be opened, so a result
  // of 0 was really read.
  return fields == 1 ? rc : -2;
}

}  // namespace lda::massload
