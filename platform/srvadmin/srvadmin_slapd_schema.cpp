// The home's schema as the managed server knows it. The home's schema files (the include
// list and the additions file of the settings) hold every definition the directory uses, in
// the form "attributetypes: ( ... )". slapd already defines most of them: what it has built
// in and what its stock schema files (core, cosine, inetorgperson, nis) define. The rest is
// written into the generated configuration at each start in slapd's own syntax:
//   - a syntax slapd lacks, as an ldapsyntax that substitutes the nearest one it has;
//   - attribute types, as user attributes (slapd takes no operational type from a file);
//   - object classes as they stand.
// Matching rules are never written: slapd takes none from a file. A schema file is checked
// when it is added on the console: one that redefines what slapd defines, or that the
// generated configuration cannot take, is refused with the reason.
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "home.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"

namespace srvadmin_slapd {

namespace {

constexpr const char* kIncludeSchema = "zorvex-slapdIncludeSchema";
constexpr const char* kSchemaAdditions = "zorvex-slapdSchemaAdditions";
constexpr const char* kSyntaxPrefix = "1.3.6.1.4.1.1466.115.121.1.";
constexpr const char* kDirectoryString = "1.3.6.1.4.1.1466.115.121.1.15";

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The words of a definition: "(", ")", quoted texts with their quotes, and the others as
// they stand. Empty when a quote is not closed.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    char c = text[at];
    if (c == ' ' || c == '\t') {
      ++at;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++at;
    } else if (c == '\'') {
      size_t end = text.find('\'', at + 1);
      if (end == std::string::npos) return {};
      out.push_back(text.substr(at, end - at + 1));
      at = end + 1;
    } else {
      size_t end = at;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '(' &&
             text[end] != ')' && text[end] != '\'')
        ++end;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return out;
}

std::string unquoted(const std::string& word) {
  return word.size() >= 2 && word.front() == '\'' ? word.substr(1, word.size() - 2) : word;
}

bool numeric_oid(const std::string& oid) {
  if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
  for (size_t i = 0; i < oid.size(); ++i) {
    if (oid[i] == '.' && oid[i - 1] == '.') return false;
    if (oid[i] != '.' && (oid[i] < '0' || oid[i] > '9')) return false;
  }
  return true;
}

// The values of keyword in a definition's words: one word, or a parenthesised list with
// "$" between the words.
std::vector<std::string> values_of(const std::vector<std::string>& words, const char* keyword) {
  std::vector<std::string> out;
  for (size_t i = 2; i + 1 < words.size(); ++i) {
    if (strcasecmp(words[i].c_str(), keyword) != 0) continue;
    if (words[i + 1] != "(") {
      out.push_back(unquoted(words[i + 1]));
    } else {
      for (size_t j = i + 2; j < words.size() && words[j] != ")"; ++j)
        if (words[j] != "$") out.push_back(unquoted(words[j]));
    }
    break;
  }
  return out;
}

// Reads one definition from its text after the keyword; the reason when it cannot.
std::string parse_definition(SchemaDefinition::Kind kind, const std::string& body,
                             SchemaDefinition* d) {
  d->kind = kind;
  d->words = words_of(body);
  const auto& w = d->words;
  if (w.empty() && body.find('\'') != std::string::npos) return "a quoted text is not closed";
  if (w.empty() || w.front() != "(") return "the definition does not begin with \"(\"";
  int depth = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "(") ++depth;
    if (w[i] == ")" && --depth == 0 && i + 1 != w.size())
      return "text follows the definition's closing \")\"";
  }
  if (depth != 0) return "the definition's parentheses are not balanced";
  if (w.size() < 3 || !numeric_oid(w[1])) return "the definition does not begin with a numeric OID";
  d->oid = w[1];
  d->names = values_of(w, "NAME");
  if (kind != SchemaDefinition::Kind::syntax && d->names.empty()) return "the definition has no NAME";
  return "";
}

struct Keyword {
  const char* word;
  SchemaDefinition::Kind kind;
};

// The home's keywords (with a colon) and slapd's (without).
constexpr Keyword kHomeKeywords[] = {{"attributetypes", SchemaDefinition::Kind::attribute_type},
                                     {"objectclasses", SchemaDefinition::Kind::object_class},
                                     {"ldapsyntaxes", SchemaDefinition::Kind::syntax},
                                     {"matchingrules", SchemaDefinition::Kind::matching_rule}};
constexpr Keyword kSlapdKeywords[] = {{"attributetype", SchemaDefinition::Kind::attribute_type},
                                      {"objectclass", SchemaDefinition::Kind::object_class},
                                      {"ldapsyntax", SchemaDefinition::Kind::syntax}};

// The logical lines of a schema file (a line beginning with a blank continues the one
// before), each with the number of its first line; comments and blank lines left out.
std::vector<std::pair<int, std::string>> logical_lines(std::istream& in) {
  std::vector<std::pair<int, std::string>> lines;
  std::string line;
  bool in_comment = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (in_comment) continue;
      if (!lines.empty()) {
        lines.back().second += ' ';
        lines.back().second += line.substr(line.find_first_not_of(" \t") == std::string::npos
                                               ? line.size()
                                               : line.find_first_not_of(" \t"));
      }
      continue;
    }
    in_comment = !line.empty() && line[0] == '#';
    if (line.empty() || in_comment) continue;
    lines.emplace_back(number, line);
  }
  return lines;
}

// slapd's own definitions beside its stock schema files: those it has built in (RFC 4512
// operational types, the root DSE's and the subschema's, and the few RFC 4519 types it
// defines itself).
constexpr const char* kBuiltInTypes[][2] = {
    {"2.5.4.0", "objectClass"},
    {"2.5.21.9", "structuralObjectClass"},
    {"2.5.18.1", "createTimestamp"},
    {"2.5.18.2", "modifyTimestamp"},
    {"2.5.18.3", "creatorsName"},
    {"2.5.18.4", "modifiersName"},
    {"2.5.18.9", "hasSubordinates"},
    {"2.5.18.10", "subschemaSubentry"},
    {"1.3.6.1.1.20", "entryDN"},
    {"1.3.6.1.1.16.4", "entryUUID"},
    {"1.3.6.1.4.1.4203.666.1.7", "entryCSN"},
    {"1.3.6.1.4.1.4203.666.1.25", "contextCSN"},
    {"1.3.6.1.4.1.1466.101.120.6", "altServer"},
    {"1.3.6.1.4.1.1466.101.120.5", "namingContexts"},
    {"1.3.6.1.4.1.1466.101.120.13", "supportedControl"},
    {"1.3.6.1.4.1.1466.101.120.7", "supportedExtension"},
    {"1.3.6.1.4.1.1466.101.120.15", "supportedLDAPVersion"},
    {"1.3.6.1.4.1.1466.101.120.14", "supportedSASLMechanisms"},
    {"1.3.6.1.4.1.4203.1.3.5", "supportedFeatures"},
    {"1.3.6.1.1.4", "vendorName"},
    {"1.3.6.1.1.5", "vendorVersion"},
    {"2.5.21.4", "matchingRules"},
    {"2.5.21.5", "attributeTypes"},
    {"2.5.21.6", "objectClasses"},
    {"2.5.21.8", "matchingRuleUse"},
    {"1.3.6.1.4.1.1466.101.120.16", "ldapSyntaxes"},
    {"2.5.4.1", "aliasedObjectName"},
    {"2.5.4.1", "aliasedEntryName"},
    {"2.16.840.1.113730.3.1.34", "ref"},
    {"1.3.6.1.4.1.1466.101.119.3", "entryTtl"},
    {"1.3.6.1.4.1.1466.101.119.4", "dynamicSubtrees"},
    {"2.5.4.49", "distinguishedName"},
    {"2.5.4.41", "name"},
    {"2.5.4.3", "cn"},
    {"2.5.4.3", "commonName"},
    {"0.9.2342.19200300.100.1.1", "uid"},
    {"0.9.2342.19200300.100.1.1", "userid"},
    {"1.3.6.1.1.1.1.0", "uidNumber"},
    {"1.3.6.1.1.1.1.1", "gidNumber"},
    {"2.5.4.35", "userPassword"},
    {"1.3.6.1.4.1.250.1.57", "labeledURI"},
    {"2.5.4.13", "description"},
    {"2.5.4.34", "seeAlso"},
    {"1.3.6.1.4.1.4203.666.1.60", "pKCS8PrivateKey"},
    {"1.3.6.1.4.1.42.2.27.8.1.29", "pwdLastSuccess"},
    {"2.5.6.0", "top"},
    {"1.3.6.1.4.1.1466.101.120.111", "extensibleObject"},
    {"2.5.6.1", "alias"},
    {"2.16.840.1.113730.3.2.6", "referral"},
    {"1.3.6.1.4.1.4203.1.4.1", "OpenLDAProotDSE"},
    {"1.3.6.1.4.1.4203.1.4.1", "LDAProotDSE"},
    {"2.5.17.0", "subentry"},
    {"2.5.20.1", "subschema"},
    {"1.3.6.1.4.1.1466.101.119.2", "dynamicObject"},
};

// The syntaxes of RFC 4517's arc that slapd lacks, each with the nearest one it has.
constexpr const char* kMissingSyntaxes[][2] = {
    {"1.3.6.1.4.1.1466.115.121.1.53", "1.3.6.1.4.1.1466.115.121.1.24"},  // UTC -> Generalized Time
    {"1.3.6.1.4.1.1466.115.121.1.18", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"1.3.6.1.4.1.1466.115.121.1.46", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"1.3.6.1.4.1.1466.115.121.1.47", "1.3.6.1.4.1.1466.115.121.1.15"},
    {"1.3.6.1.4.1.1466.115.121.1.48", "1.3.6.1.4.1.1466.115.121.1.15"},
};

// Syntaxes slapd has outside RFC 4517's arc.
constexpr const char* kOtherSyntaxes[] = {
    "1.3.6.1.1.1.0.0",  "1.3.6.1.1.1.0.1",        "1.3.6.1.1.16.1",
    "1.3.6.1.1.15.1",   "1.2.36.79672281.1.5.0",  "1.2.840.113549.1.8.1.1",
    "1.3.6.1.4.1.4203.666.11.10.2.1"};

SchemaNames read_slapd_schema() {
  SchemaNames known;
  for (const auto& [oid, name] : kBuiltInTypes) known.add(oid, {name});
  for (const char* schema : kStockSchemas) {
    const std::string path = std::string(kSchemaDirectory) + "/" + schema + ".schema";
    try {
      for (const SchemaDefinition& d : read_schema_definitions(path, true))
        known.add(d.oid, d.names);
    } catch (const Failure&) {
      // slapd names a stock file it cannot read itself when it reads its configuration.
    }
  }
  return known;
}

// The nearest syntax slapd has for one it lacks.
std::string substitute_syntax(const std::string& oid) {
  for (const auto& [missing, nearest] : kMissingSyntaxes)
    if (oid == missing) return nearest;
  return kDirectoryString;
}

bool slapd_has_syntax(const std::string& oid) {
  for (const auto& [missing, nearest] : kMissingSyntaxes)
    if (oid == missing) return false;
  if (oid.rfind(kSyntaxPrefix, 0) == 0) {
    const std::string tail = oid.substr(std::strlen(kSyntaxPrefix));
    if (numeric_oid(tail) && tail.find('.') == std::string::npos) {
      int n = std::atoi(tail.c_str());
      return n >= 1 && n <= 58;
    }
    return false;
  }
  for (const char* other : kOtherSyntaxes)
    if (oid == other) return true;
  return false;
}

// The syntax OID of an attribute type, without its length.
std::string syntax_of(const SchemaDefinition& d) {
  auto values = values_of(d.words, "SYNTAX");
  if (values.empty()) return "";
  return values.front().substr(0, values.front().find('{'));
}

// A definition's words as one line, leaving out the words listed.
std::string joined(const std::vector<std::string>& words, const std::set<std::string>& dropped) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string key = lower(words[i]);
    if (dropped.count(key) != 0) {
      if (key == "usage") ++i;  // and its value
      continue;
    }
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The home's definitions in the order the files give them; a later definition of an OID
// replaces an earlier one (the additions file changes what the include list defines).
struct HomeSchema {
  std::vector<SchemaDefinition> definitions;
  std::vector<std::string> problems;  // files that could not be read, with the reason
};

HomeSchema read_home_schema(const std::vector<std::string>& files) {
  HomeSchema home;
  std::map<std::string, size_t> at;
  for (const std::string& file : files) {
    std::vector<SchemaDefinition> defs;
    try {
      defs = read_schema_definitions(file, false);
    } catch (const Failure& f) {
      home.problems.push_back(f.what());
      continue;
    }
    for (SchemaDefinition& d : defs) {
      const std::string key = std::to_string(static_cast<int>(d.kind)) + " " + d.oid;
      auto found = at.find(key);
      if (found != at.end()) {
        home.definitions[found->second] = std::move(d);
      } else {
        at[key] = home.definitions.size();
        home.definitions.push_back(std::move(d));
      }
    }
  }
  return home;
}

// slapd's directives for the definitions it lacks (those it knows by OID or by a name are
// left to it, unless keep_known).
std::string directives_for(const std::vector<SchemaDefinition>& definitions, bool keep_known) {
  const SchemaNames& slapd = slapd_schema();
  std::set<std::string> syntaxes_needed;
  std::string types, classes;
  const std::set<std::string> operational = {"no-user-modification", "usage"};
  for (const SchemaDefinition& d : definitions) {
    if (!keep_known && slapd.knows(d)) continue;
    if (d.kind == SchemaDefinition::Kind::attribute_type) {
      std::string syntax = syntax_of(d);
      if (!syntax.empty() && !slapd_has_syntax(syntax)) syntaxes_needed.insert(syntax);
      types += "attributetype " + joined(d.words, operational) + "\n";
    } else if (d.kind == SchemaDefinition::Kind::object_class) {
      classes += "objectclass " + joined(d.words, {}) + "\n";
    }
  }
  std::string syntaxes;
  for (const std::string& oid : syntaxes_needed) {
    std::string description = oid;
    for (const SchemaDefinition& d : definitions)
      if (d.kind == SchemaDefinition::Kind::syntax && d.oid == oid) {
        auto desc = values_of(d.words, "DESC");
        if (!desc.empty()) description = desc.front();
      }
    for (char& c : description)
      if (c == '\'' || c == '\\') c = ' ';
    syntaxes += "ldapsyntax ( " + oid + " DESC '" + description + "' X-SUBST '" +
                substitute_syntax(oid) + "' )\n";
  }
  return syntaxes + types + classes;
}

// What slaptest wrote of the configuration conf: its reasons without the file's name and
// line, and the number of the first line of conf it named (0 when none).
struct SlaptestReason {
  std::string text;
  int line = 0;
};

SlaptestReason slaptest_reason(const std::string& output, const std::string& conf) {
  std::ifstream in(output);
  SlaptestReason reason;
  for (std::string line; std::getline(in, line);) {
    if (line.find("bad configuration file") != std::string::npos || line.empty()) continue;
    size_t mark = line.find(": line ");
    if (mark != std::string::npos) {
      size_t digits = line.find_first_of("0123456789", mark);
      if (reason.line == 0 && digits != std::string::npos && line.compare(0, mark, conf) == 0)
        reason.line = std::atoi(line.c_str() + digits);
      size_t after = line.find(' ', digits);
      if (after != std::string::npos) line = line.substr(after + 1);
    }
    reason.text += (reason.text.empty() ? "" : "; ") + line;
  }
  return reason;
}

// The definitions slapd refuses, found by slaptest on the stock schema, the directives and
// the server's local schema: each is left out with slaptest's reason, one at a time, so
// that what rests on a refused definition is found in turn. A file hand-edited or restored
// from an older backup then never stops a start. The definitions of on_trial (a file the
// console checks before saving it) are never left out: its check must see the refusal.
// Each set of directives is tried once in a process.
void leave_out_refused(HomeSchema& home, const std::string& on_trial) {
  struct Refusal {
    SchemaDefinition::Kind kind;
    std::string oid, problem;
  };
  static std::mutex lock;
  static std::map<std::string, std::vector<Refusal>> tried;
  const std::string key = on_trial + '\n' + directives_for(home.definitions, false);
  const auto leave_out = [&home](const Refusal& r) {
    for (auto d = home.definitions.begin(); d != home.definitions.end(); ++d)
      if (d->kind == r.kind && d->oid == r.oid) {
        home.definitions.erase(d);
        break;
      }
    home.problems.push_back(r.problem);
  };
  std::lock_guard<std::mutex> guard(lock);
  if (auto found = tried.find(key); found != tried.end()) {
    for (const Refusal& r : found->second) leave_out(r);
    return;
  }
  std::string work = std::filesystem::temp_directory_path().string() + "/lda-schema-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) return;  // unchecked: a start names what slapd says
  RemovedTree cleanup{work};
  const std::string conf = work + "/schema.conf", output = work + "/slaptest.out";
  std::string head;
  for (const char* schema : kStockSchemas)
    head += "include \"" + std::string(kSchemaDirectory) + "/" + schema + ".schema\"\n";
  lda::write_file_atomically(work + "/local.schema", local_schema_text(), 0600);
  std::vector<Refusal> refusals;
  for (size_t round = 0; round <= home.definitions.size(); ++round) {
    const std::string body = directives_for(home.definitions, false);
    lda::write_file_atomically(conf, head + body + "include \"" + work + "/local.schema\"\n",
                               0600);
    int fd = lda::open_for_root(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) break;
    int status;
    try {
      status = run_program({kSlaptestProgram, "-u", "-f", conf}, -1, fd, fd);
    } catch (const Failure&) {
      status = 0;
    }
    close(fd);
    if (status == 0 || status == 127) break;
    const SlaptestReason reason = slaptest_reason(output, conf);
    // The refused line, when it is one of the directives: "attributetype ( <oid> ..." or
    // "objectclass ( <oid> ...".
    const int first = static_cast<int>(std::size(kStockSchemas)) + 1;
    if (reason.line < first) break;
    std::istringstream lines(body);
    std::string line;
    for (int n = first; n <= reason.line && std::getline(lines, line); ++n) {
    }
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 3 || words[1] != "(") break;
    const auto kind = lower(words[0]) == "attributetype"  ? SchemaDefinition::Kind::attribute_type
                      : lower(words[0]) == "objectclass" ? SchemaDefinition::Kind::object_class
                                                           : SchemaDefinition::Kind::syntax;
    if (kind == SchemaDefinition::Kind::syntax) break;
    const SchemaDefinition* refused = nullptr;
    for (const SchemaDefinition& d : home.definitions)
      if (d.kind == kind && d.oid == words[2]) refused = &d;
    if (refused == nullptr || (!on_trial.empty() && refused->file == on_trial)) break;
    std::string problem = refused->file + ", line " + std::to_string(refused->line) +
                          ": the server refuses " +
                          (refused->names.empty() ? refused->oid : refused->names.front()) +
                          ": " + reason.text;
    refusals.push_back({kind, refused->oid, std::move(problem)});
    leave_out(refusals.back());
  }
  tried[key] = refusals;
}

}  // namespace

void SchemaNames::add(const std::string& oid, const std::vector<std::string>& names) {
  oids.insert(oid);
  for (const std::string& n : names) this->names.insert(lower(n));
}

bool SchemaNames::knows(const SchemaDefinition& d) const {
  if (oids.count(d.oid) != 0) return true;
  for (const std::string& n : d.names)
    if (names.count(lower(n)) != 0) return true;
  return false;
}

std::vector<SchemaDefinition> read_schema_definitions(const std::string& path, bool slapd_form) {
  std::ifstream in(path);
  if (!in) throw Failure(SLAPD_FAILED, path + " cannot be read: " + std::strerror(errno));
  std::vector<SchemaDefinition> out;
  for (const auto& [number, line] : logical_lines(in)) {
    const auto where = [&, number = number] {
      return path + ", line " + std::to_string(number) + ": ";
    };
    size_t end = line.find_first_of(slapd_form ? " \t(" : ":");
    const std::string keyword = lower(line.substr(0, end));
    bool taken = false;
    if (slapd_form) {
      if (end == std::string::npos) continue;
      for (const Keyword& k : kSlapdKeywords) {
        if (keyword != k.word) continue;
        SchemaDefinition d;
        // slapd's other directives (objectidentifier and the like) are not definitions.
        if (parse_definition(k.kind, line.substr(end), &d).empty()) out.push_back(std::move(d));
      }
      continue;
    }
    if (end == std::string::npos)
      throw Failure(SLAPD_PARAM_ERROR, where() + "no \"keyword:\" begins the line");
    for (const Keyword& k : kHomeKeywords) {
      if (keyword != k.word) continue;
      SchemaDefinition d;
      std::string why = parse_definition(k.kind, line.substr(end + 1), &d);
      if (!why.empty()) throw Failure(SLAPD_PARAM_ERROR, where() + why);
      d.file = path;
      d.line = number;
      out.push_back(std::move(d));
      taken = true;
    }
    // The word is not quoted: a file that is no schema file at all shows nothing of what
    // it holds.
    if (!taken)
      throw Failure(SLAPD_PARAM_ERROR,
                    where() + "the line does not begin with a kind of schema definition");
  }
  return out;
}

const SchemaNames& slapd_schema() {
  static const SchemaNames known = read_slapd_schema();
  return known;
}

std::vector<std::string> home_schema_files(const std::vector<std::string>& includes,
                                           const std::vector<std::string>& additions,
                                           const std::string& home) {
  std::vector<std::string> files;
  for (const auto* list : {&includes, &additions})
    for (const std::string& value : *list)
      if (!value.empty()) files.push_back(lda::resolve_home_path(value, home));
  return files;
}

std::string slapd_schema_directives(const std::vector<std::string>& files,
                                    const std::string& on_trial) {
  HomeSchema home = read_home_schema(files);
  leave_out_refused(home, on_trial);
  std::string out;
  for (const std::string& problem : home.problems) {
    std::string line = problem;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    out += "# not taken: " + line + "\n";
  }
  return out + directives_for(home.definitions, false);
}

std::set<std::string> directory_object_attributes(const std::vector<std::string>& files) {
  HomeSchema home = read_home_schema(files);
  std::set<std::string> names;
  for (const SchemaDefinition& d : home.definitions) {
    if (d.kind != SchemaDefinition::Kind::object_class || d.names.empty() ||
        strcasecmp(d.names.front().c_str(), kDirectoryObjectClass) != 0)
      continue;
    for (const std::string& allowed : values_of(d.words, "MAY")) names.insert(lower(allowed));
  }
  // An attribute type's other names, and its OID (a file may name the type by it), are
  // allowed as well.
  std::set<std::string> all = names;
  for (const SchemaDefinition& d : home.definitions) {
    if (d.kind != SchemaDefinition::Kind::attribute_type) continue;
    bool listed = false;
    for (const std::string& n : d.names) listed = listed || names.count(lower(n)) != 0;
    if (!listed) continue;
    for (const std::string& n : d.names) all.insert(lower(n));
    all.insert(d.oid);
  }
  return all;
}

namespace {

// The types whose syntax slapd transfers only with the option "binary" (certificates,
// certificate pairs and lists, supported algorithms), by name and OID.
bool needs_binary_transfer(const std::string& type) {
  static const std::set<std::string> kTypes = {
      "usercertificate",          "2.5.4.36", "cacertificate",       "2.5.4.37",
      "authorityrevocationlist",  "2.5.4.38", "certificaterevocationlist", "2.5.4.39",
      "crosscertificatepair",     "2.5.4.40", "supportedalgorithms", "2.5.4.52",
      "deltarevocationlist",      "2.5.4.53"};
  return kTypes.count(lower(type)) != 0;
}

// The record with ";binary" added to each such type that lacks it (other directories
// export certificates without it) and taken from every other type (some export every
// binary value with it): slapd refuses both, and the option changes no value.
std::string with_binary_transfer(const std::string& record) {
  std::string out;
  out.reserve(record.size());
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find('\n', at);
    end = end == std::string::npos ? record.size() : end + 1;
    const std::string line = record.substr(at, end - at);
    const size_t colon = line.find(':');
    const size_t type_end = std::min(colon, line.find(';'));
    if (line.empty() || line[0] == ' ' || colon == std::string::npos) {
      out += line;
      at = end;
      continue;
    }
    const bool needed = needs_binary_transfer(line.substr(0, type_end));
    std::string type = line.substr(0, type_end);
    bool binary = false;
    for (size_t option = type_end; option < colon;) {
      const size_t next = std::min(colon, line.find(';', option + 1));
      const std::string name = line.substr(option, next - option);  // with its ";"
      if (lower(name) == ";binary") {
        binary = true;
        if (needed) type += name;
      } else {
        type += name;
      }
      option = next;
    }
    out += type + (needed && !binary ? ";binary" : "") + line.substr(colon);
    at = end;
  }
  return out;
}

}  // namespace

std::string record_for_server(const std::string& given,
                              const std::set<std::string>& directory_attributes) {
  const std::string record = with_binary_transfer(given);
  if (directory_attributes.empty()) return record;
  bool holds = false, carries = false;
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    if (at < end && record[at] != ' ') {
      const std::string line = record.substr(at, end - at);
      const size_t colon = line.find(':');
      std::string type = lower(line.substr(0, std::min(colon, line.find(';'))));
      if (type == "objectclass" && colon != std::string::npos && line.size() > colon + 1 &&
          line[colon + 1] != ':') {
        std::string value = line.substr(colon + 1);
        size_t first = value.find_first_not_of(' ');
        value = first == std::string::npos ? "" : value.substr(first);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        if (strcasecmp(value.c_str(), kDirectoryObjectClass) == 0) carries = true;
      }
      if (directory_attributes.count(type) != 0) holds = true;
    }
    at = end + 1;
  }
  if (!holds || carries) return record;
  std::string out = record;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + "objectClass: " + kDirectoryObjectClass + "\n";
}

std::string schema_file_refusal(const std::string& file, const Paths& p,
                                const ServerSettings& settings) {
  std::vector<SchemaDefinition> defs;
  try {
    defs = read_schema_definitions(file, false);
  } catch (const Failure& f) {
    return f.what();
  }
  const SchemaNames& slapd = slapd_schema();
  for (const SchemaDefinition& d : defs) {
    if (d.kind != SchemaDefinition::Kind::attribute_type &&
        d.kind != SchemaDefinition::Kind::object_class)
      continue;
    if (slapd.knows(d))
      return file + ", line " + std::to_string(d.line) + ": " +
             (d.kind == SchemaDefinition::Kind::attribute_type ? "the attribute type "
                                                               : "the object class ") +
             (d.names.empty() ? d.oid : d.names.front()) + " (" + d.oid +
             ") redefines one the server already defines";
  }
  // The file joins the server's schema as a start would write it; slaptest says whether
  // slapd takes the result.
  ServerSettings trial = settings;
  trial.schema_files.push_back(file);
  trial.schema_on_trial = file;
  trial.suffixes.clear();
  trial.bulk_load = false;
  // A directory of this check's own: two checks at once never share one.
  std::string work = p.state + "/schema-check-XXXXXX";
  if (mkdtemp(work.data()) == nullptr)
    throw Failure(SLAPD_FAILED, "cannot make " + work + ": " + std::strerror(errno));
  RemovedTree cleanup{work};
  Paths trial_paths = p;
  trial_paths.databases = work;
  trial_paths.schema = work + "/zorvex-local.schema";
  lda::write_file_atomically(trial_paths.schema, local_schema_text(), 0600);
  mkdir((work + "/" + database_directory_name("cn=localhost")).c_str(), 0700);
  const std::string conf = work + "/slapd-check.conf";
  lda::write_file_atomically(conf, generate_slapd_conf(trial, trial_paths, false), 0600);
  const std::string output = work + "/slaptest.out";
  int fd = lda::open_for_root(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw Failure(SLAPD_FAILED, "cannot write " + output + ": " + std::strerror(errno));
  int status;
  try {
    status = run_program({kSlaptestProgram, "-u", "-f", conf}, -1, fd, fd);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  if (status == 0) return "";
  const std::string reason = slaptest_reason(output, conf).text;
  return file + " is refused by the server's schema check: " +
         (reason.empty() ? "slaptest exit status " + std::to_string(status) : reason);
}

}  // namespace srvadmin_slapd

using namespace srvadmin_slapd;

int slapd_check_schema_file(const char* file, char* reason, size_t size) {
  return guarded("slapd_check_schema_file", [&] {
    if (file == nullptr || *file == '\0' || reason == nullptr || size == 0)
      return SLAPD_PARAM_ERROR;
    reason[0] = '\0';
    const Paths p = paths();
    ensure_state_directories(p);
    const std::string why =
        schema_file_refusal(lda::resolve_home_path(file, p.home), p, read_server_settings(p));
    if (why.empty()) return SLAPD_SUCCESS;
    copy_out(why, reason, size);
    return SLAPD_FAILED;
  });
}
