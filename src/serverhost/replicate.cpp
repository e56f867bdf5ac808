/*
 * Runs the replication side of a serverhost run over the shared g_backends list and the queues
 * behind the repl_ calls. start_replication has to come first: it configures the rdbm back ends,
 * removes unwanted changes from their stored queues and only then loads what remains. After that
 * the queues can be listed, or waited on until they drain, are refused or time out. Separately,
 * changes to entries at or below cn=localhost are written to the store, a rename being turned into
 * a store rename followed by a modify of the RDN values.
 */
#include "replicate.h"

#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "rdbm_backend.h"
#include "replication.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "utilcore_server.h"

// Compares against the normalized form, with the type in lower case and the value in upper case.
// The DN is normalized in place, so lengths come from strlen and not from the string's size. The
// comma is part of the suffix test: "cn=r1,cn=localhost" matches, "xcn=localhost" does not.
bool is_local_entry(const char* dn) {
  std::string ndn = dn;
  dn_normalize_case(ndn.data());
  const std::string suffix = "cn=LOCALHOST";
  return ndn.c_str() == suffix ||
         (std::strlen(ndn.c_str()) > suffix.size() + 1 &&
          std::strcmp(ndn.c_str() + std::strlen(ndn.c_str()) - suffix.size() - 1, ",cn=LOCALHOST") == 0);
}

namespace {

// Drops the changes drops names from the queues of the back ends that keep one. 0, 1 when
// a name matches nothing, or the store's failure.
int drop_changes(const std::vector<std::string>& drops) {
  int status = 0;
  for (const std::string& name : drops) {
    // Collected over all back ends before judging the name, since a change may be queued in just
    // one of them. An unmatched name sets status to 1 but the later names are still processed; a
    // store failure returns at once.
    std::vector<ReplQueued> dropped;
    for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
      if (be->be_primary != 1 || be->be_repl == nullptr || be->be_get_repl_entries == nullptr) continue;
      if (const int rc = repl_drop_stored(be, name, &dropped); rc != 0) return rc;
    }
    for (const ReplQueued& q : dropped)
      std::printf("dropped change %lu: the %s of %s\n", q.id, q.operation.c_str(), q.dn.c_str());
    if (dropped.empty()) {
      std::fprintf(stderr, "serverhost: --drop %s: no queued change has that number or entry DN\n", name.c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace

int start_replication(const std::vector<std::string>& drops, bool threads) {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_type == nullptr || std::strcmp(be->be_type, "rdbm") != 0) continue;
    if (const int rc = configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD); rc != 0)
      return rc;
    // Set before ReplStartupLoad runs, so the choice is in place when the queues are loaded.
    be->be_repl->ri_repl_threads = threads ? 1 : 0;
    be->be_server_mode = 1;
    if (be->be_primary == 1) {
      // The primary back end's store serves cn=localhost from here on; the internal add and delete
      // in keep_local_entry name no back end and depend on this registration.
      Slapi_SuffixHandler handler{};
      if (const int rc = rdbm_suffix_handler(be, &handler); rc != 0) return rc;
      slapi_host_set_suffix_handler("cn=localhost", &handler);
    }
  }
  // Dropping precedes the load, so a dropped change never reaches the loaded queues. A result of 1
  // does not stop the load and is returned at the end, unless the load itself fails.
  const int dropped = drop_changes(drops);
  if (dropped > 1) return dropped;
  const int rc = ReplStartupLoad();
  return rc != 0 ? rc : dropped;
}

void list_queued() {
  const std::vector<ReplQueued> queued = repl_queued(false);
  for (const ReplQueued& q : queued)
    std::printf("queued change %lu: the %s of %s, for %s (%s:%d)\n", q.id, q.operation.c_str(), q.dn.c_str(),
                q.replica.c_str(), q.host.c_str(), q.port);
  if (queued.empty()) std::printf("queued nothing\n");
}

namespace {

// One line per replica still owed changes.
void report_owed(const char* lead) {
  for (const ReplicaCounts& c : repl_counts()) {
    if (c.owed == 0) continue;
    // The last error is joined on after "; it ", so its text must read as the rest of that
    // sentence.
    std::fprintf(stderr, "serverhost: %s: the replica %s (%s:%d) is still owed %lu %s%s%s\n", lead,
                 c.dn.c_str(), c.host.c_str(), c.port, c.owed, c.owed == 1 ? "change" : "changes",
                 c.last_error.empty() ? "" : "; it ", c.last_error.c_str());
  }
}

}  // namespace

int wait_replication(int limit) {
  using namespace std::chrono;
  // A steady clock keeps the limit and the report times unaffected by changes to the system time.
  const auto start = steady_clock::now();
  const auto end = start + seconds(limit);
  auto next_report = start + seconds(10);
  bool empty = false;
  for (;;) {
    // Waits until the next report is due, or the limit.
    const auto until = limit > 0 ? std::min(next_report, end) : next_report;
    // Rounded up, because rounding down would turn the last fraction of a millisecond into
    // zero-length waits and spin. With a limit of 25 the waits end at about 10, 20 and 25 seconds.
    const auto left = ceil<milliseconds>(until - steady_clock::now());
    if ((empty = repl_wait_empty(std::max(left, milliseconds(0))))) break;
    const auto now = steady_clock::now();
    // Tested before the periodic report, so a limit of 20 gives one final report at 20 seconds and
    // not two.
    if (limit > 0 && now >= end) {
      report_owed(("gave up after " + std::to_string(limit) + " seconds").c_str());
      break;
    }
    // The next report moves past the present in whole steps: waking at 31 seconds with a report
    // due at 30 sets the next to 40, with no burst of missed ones.
    if (now >= next_report) {
      report_owed("changes still queued, waiting");
      while (next_report <= now) next_report += seconds(10);
    }
  }
  // An ended wait can still leave refused changes, so they are fetched to choose between 0 and
  // kWaitRefused. After a timeout they are not looked up, and 3 is returned.
  const std::vector<ReplQueued> refused = empty ? repl_queued(true) : std::vector<ReplQueued>{};
  for (const ReplQueued& q : refused)
    std::fprintf(stderr, "serverhost: the replica %s (%s:%d) %s\n", q.replica.c_str(), q.host.c_str(), q.port,
                 q.refused.c_str());
  for (const ReplicaCounts& c : repl_counts())
    std::printf("replica %s %s:%d sent=%lu retried=%lu\n", c.dn.c_str(), c.host.c_str(), c.port, c.sent,
                c.retried);
  // Reached on both the drained and the timed-out path, so a caller that waited need not call
  // stop_replication.
  repl_stop_threads();
  return !empty ? 3 : refused.empty() ? 0 : kWaitRefused;
}

void stop_replication() { repl_stop_threads(); }

namespace {

// The position of the first separator (unescaped) of a DN or RDN, or npos.
std::size_t separator(const std::string& text, char which) {
  // A backslash skips the character after it: in "cn=a\,b,o=c" the comma at 5 is passed over and 7
  // is returned. A trailing backslash just ends the loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == which) return i;
  }
  return std::string::npos;
}

// The type=value pairs of an RDN ("cn=a+sn=b").
std::vector<std::pair<std::string, std::string>> rdn_values(std::string rdn) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rdn.empty()) {
    const std::size_t plus = separator(rdn, '+');
    const std::string ava = rdn.substr(0, plus);
    const std::size_t equals = ava.find('=');
    // Splits at the first equals sign, so a value may contain others; a piece without one is
    // skipped.
    if (equals != std::string::npos) out.emplace_back(ava.substr(0, equals), ava.substr(equals + 1));
    rdn = plus == std::string::npos ? "" : rdn.substr(plus + 1);
  }
  return out;
}

// A rename of a kept entry: its new DN (under new_superior when given), then its RDN
// values (the new ones added, the old ones taken away when asked). 0 or the store's
// refusal.
int keep_rename(Backend* be, const char* dn, const char* new_rdn, int delete_old_rdn,
                const char* new_superior) {
  const std::string old_dn = dn;
  const std::size_t comma = separator(old_dn, ',');
  // The tail starts at the comma itself: "cn=r1,cn=localhost" renamed to "cn=r2" gives
  // "cn=r2,cn=localhost". A DN of a single RDN becomes just the new RDN.
  const std::string new_dn =
      new_superior != nullptr
          ? new_rdn + std::string(",") + new_superior
          : new_rdn + (comma == std::string::npos ? std::string() : old_dn.substr(comma));
  std::string ndn = old_dn;
  dn_normalize_case(ndn.data());
  std::string new_ndn = new_dn;
  dn_normalize_case(new_ndn.data());
  // The rename goes first because the modify below addresses the entry by its new DN.
  if (const int rc = rdbm_suffix_rename(be, ndn.c_str(), new_ndn.c_str(), new_dn.c_str()); rc != 0)
    return rc;
  std::vector<std::pair<std::string, std::string>> values = rdn_values(new_rdn);
  // Marks the boundary in values: indexes below it are additions, the rest are old values to
  // delete.
  const std::size_t added = values.size();
  if (delete_old_rdn != 0)
    for (auto& pair : rdn_values(old_dn.substr(0, comma))) values.push_back(pair);
  // The mods hold raw pointers into values and texts, so both must have their final size before
  // the loop and outlive the modify call.
  std::vector<std::array<char*, 2>> texts(values.size());
  std::vector<LDAPMod> mods(values.size());
  std::vector<LDAPMod*> list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    texts[i] = {values[i].second.data(), nullptr};
    mods[i].mod_op = i < added ? LDAP_MOD_ADD : LDAP_MOD_DELETE;
    mods[i].mod_type = values[i].first.data();
    mods[i].mod_values = texts[i].data();
  }
  // The old values go first, so that a value kept under another case stays.
  for (std::size_t i = added; i < values.size(); ++i) list.push_back(&mods[i]);
  for (std::size_t i = 0; i < added; ++i) list.push_back(&mods[i]);
  list.push_back(nullptr);
  rdbm_suffix_modify(be, new_ndn.c_str(), reinterpret_cast<ldapmod**>(list.data()));
  return 0;
}

}  // namespace

int keep_local_entry(Backend* be, const char* type, const char* dn, LDAPMod** attributes,
                     const char* new_rdn, int delete_old_rdn, const char* new_superior) {
  if (!is_local_entry(dn)) return 0;
  // The result an internal operation's block holds; 80 without a block.
  const auto result_of = [](Slapi_PBlock* pb) {
    // The result is copied out before the block is destroyed, and stays 80 if it cannot be read.
    int rc = 80;
    if (pb != nullptr && slapi_pblock_get(pb, SLAPI_INTERNAL_RESULT, &rc) != 0) rc = 80;
    slapi_pblock_destroy(pb);
    return rc;
  };
  if (strcasecmp(type, "add") == 0) {
    return result_of(slapi_add_internal(dn, attributes, nullptr, 0));
  } else if (strcasecmp(type, "delete") == 0) {
    return result_of(slapi_delete_internal(dn, nullptr, 0));
  } else if (strcasecmp(type, "modify") == 0) {
    std::string ndn = dn;
    dn_normalize_case(ndn.data());
    return rdbm_suffix_modify(be, ndn.c_str(), reinterpret_cast<ldapmod**>(attributes));
  } else if (new_rdn != nullptr && *new_rdn != '\0') {
    return keep_rename(be, dn, new_rdn, delete_old_rdn, new_superior);
  }
  return 0;
}
