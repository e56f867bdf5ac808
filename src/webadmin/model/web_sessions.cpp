/*
 * Keeps login sessions as lines of a text file, each holding a keyed hash of the session id, a
 * keyed hash of the user, the issue and expiry times and the sealed credentials. Changes go
 * through one path that takes a lock, reads the records, drops expired ones, applies an edit and
 * writes the whole file back. Lookups read the file without that lock. The hashes depend on the
 * web key given to the constructor, while the credentials open only with the session's own key,
 * which is not written to the file.
 */
#include "web_sessions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "hex.h"
#include "secure_file.h"
#include "unique_fd.h"

namespace lda::model {
namespace {

constexpr std::string_view kSessionKeyLabel = "ldapweb session record key";

// The errno value travels in the exception as well as in the text, so a caller can pass the code
// on.
[[noreturn]] void fail(const std::string& file, const char* what, int error) {
  throw KeyMaterialError(
      "session file " + file + " cannot be " + what + ": " + std::strerror(error), error);
}

bool isHash(std::string_view text) {
  return text.size() == 2 * kDigestSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return lda::hex_digit_value(c) >= 0; });
}

std::optional<std::int64_t> decimal(std::string_view text) {
  // Eighteen digits at most keep the sum below the 64-bit limit of about 9.2e18, so the loop
  // cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The blank-separated fields of a line, at most max of them.
std::vector<std::string_view> fieldsOf(std::string_view line, std::size_t max) {
  std::vector<std::string_view> fields;
  while (!line.empty() && fields.size() < max) {
    const std::size_t blank = std::min(line.find(' '), line.size());
    // A run of blanks yields no empty field: "a  b" gives "a" and "b".
    if (blank > 0) fields.push_back(line.substr(0, blank));
    line.remove_prefix(std::min(blank + 1, line.size()));
  }
  return fields;
}

// The additional data a record's seal covers: everything else the record says.
std::string sealedFor(const std::string& session, const std::string& user, std::int64_t issued,
                      std::int64_t expiry) {
  // The same text starts the record's line in the file, so the order here must match the order
  // parse() reads. Altering a hash or a time in the file makes the seal fail to open.
  return session + " " + user + " " + std::to_string(issued) + " " + std::to_string(expiry);
}

// The exclusive lock on file + ".lock", released when it goes.
class ChangeLock {
 public:
  // The lock file is separate from the session file and is left in place after use, so writers
  // meet on one file whatever a write does to the session file.
  explicit ChangeLock(const std::string& file)
      : fd_(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) fail(file, "locked", errno);
    // A signal can interrupt the wait for another holder; only that case is tried again.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail(file, "locked", errno);
    }
  }

 private:
  lda::UniqueFd fd_;
};

}  // namespace

SessionStore::SessionStore(const WebKey& key, std::string file, SessionLimits limits)
    : file_(std::move(file)), limits_(limits) {
  // The key for the hashes is derived here and the web key is not kept, so the caller may wipe its
  // copy once the store is constructed.
  hashKey_ = hmac_sha256(key.data(), key.size(), kSessionKeyLabel);
}

SessionStore::~SessionStore() { wipe(hashKey_.data(), hashKey_.size()); }

std::string SessionStore::sessionHash(const std::string& id) const {
  // The "session\n" prefix, against "user\n" in userHash(), keeps an id and a user of the same
  // text from giving the same hash.
  const Digest digest = hmac_sha256(hashKey_.data(), hashKey_.size(), "session\n" + id);
  return lda::lower_hex(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string SessionStore::userHash(const std::string& user) const {
  const Digest digest = hmac_sha256(hashKey_.data(), hashKey_.size(), "user\n" + user);
  return lda::lower_hex(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Every request reads the file: read at once into a buffer of its size, not grown chunk
// by chunk (the copies of that cost more than the search at 10,000 records).
std::string SessionStore::readText() const {
  lda::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // No file yet means no sessions; any other failure is raised rather than taken for an empty
    // store.
    if (errno == ENOENT) return {};
    fail(file_, "read", errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail(file_, "read", errno);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(file_, "read", errno);
    if (n == 0) break;  // cut short since: what was read is what there is
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// A line that is not a record (a damaged file, or one of an earlier form) is none.
std::optional<SessionStore::Record> SessionStore::parse(std::string_view line) {
  // Asking for six fields lets a line with one too many be seen and refused; a limit of five would
  // hide the extra field.
  const std::vector<std::string_view> f = fieldsOf(line, 6);
  const auto issued = f.size() == 5 ? decimal(f[2]) : std::nullopt;
  const auto expiry = f.size() == 5 ? decimal(f[3]) : std::nullopt;
  if (!issued || !expiry || !isHash(f[0]) || !isHash(f[1])) return std::nullopt;
  return Record{std::string(f[0]), std::string(f[1]), *issued, *expiry, std::string(f[4])};
}

std::vector<SessionStore::Record> SessionStore::read() const {
  const std::string text = readText();
  std::vector<Record> records;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    // Lines that do not parse are skipped, so the next change() writes the file without them.
    if (auto record = parse(rest.substr(0, end))) records.push_back(std::move(*record));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return records;
}

// The lock is held from before the read until after the write, so two changes cannot overwrite
// each other's result. An edit that throws leaves the session file as it was.
template <typename Edit>
void SessionStore::change(Edit edit) {
  const ChangeLock lock(file_);
  lda::remove_stale_temporaries(file_);
  std::vector<Record> records = read();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Expired records go before the edit runs, so they take no room under the limits that open()
  // applies.
  records.erase(std::remove_if(records.begin(), records.end(),
                               [now](const Record& r) { return r.expiry <= now; }),
                records.end());
  edit(records);
  std::string text;
  for (const Record& r : records)
    text += sealedFor(r.session, r.user, r.issued, r.expiry) + " " + r.sealed + "\n";
  try {
    lda::write_file_atomically(file_, text, 0600, 0600);
  } catch (const std::system_error& e) {
    fail(file_, "written", e.code().value());
  }
}

void SessionStore::open(const SessionName& session, const SealKey& key,
                        std::string_view credentials) {
  Record record{sessionHash(session.id), userHash(session.user), session.issued, session.expiry,
                ""};
  // The seal covers the hashes and times, so these must be final before this call.
  const std::string sealed = aes_gcm_seal(
      key, sealedFor(record.session, record.user, record.issued, record.expiry), credentials);
  record.sealed = lda::lower_hex(sealed.data(), sealed.size());
  change([this, &record](std::vector<Record>& records) {
    // Records are kept in the order they were opened: the first of the user's are the
    // oldest. Room is made from the user's own, never from another user's.
    auto held = static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const Record& r) { return r.user == record.user; }));
    // Counts the user's oldest records to drop so that the new one fits: with perUser 3 and 3
    // held, over is 1.
    std::size_t over = held >= limits_.perUser ? held + 1 - limits_.perUser : 0;
    if (records.size() - over >= limits_.total) {
      if (held == 0)
        throw SessionsFull("session file " + file_ + " holds the most sessions it may (" +
                               std::to_string(limits_.total) +
                               "); sign on again when some have ended or been logged off",
                           ENOSPC);
      // The file as a whole is full though the user is within the user's own limit. With total 10,
      // 10 records and 1 of them the user's, over rises from 0 to 1.
      over = std::max(over, records.size() + 1 - limits_.total);
    }
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) {
                                   // The scan runs from oldest to newest, so counting over down to
                                   // 0 removes the user's oldest records first.
                                   if (over == 0 || r.user != record.user) return false;
                                   --over;
                                   return true;
                                 }),
                  records.end());
    records.push_back(std::move(record));
  });
}

// Every request asks this: the line is found by its hash in the text, and only that line
// is read as a record.
std::optional<std::string> SessionStore::credentials(const std::string& id, const SealKey& key,
                                                     std::int64_t now, SessionName& session) const {
  const std::string wanted = sessionHash(id) + " ";
  const std::string text = readText();
  std::size_t at = 0;
  // A match counts only at the start of a line, where the session hash stands; the same text
  // further along a line is passed over.
  while ((at = text.find(wanted, at)) != std::string::npos && at != 0 && text[at - 1] != '\n')
    at += wanted.size();
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = std::min(text.find('\n', at), text.size());
  const std::optional<Record> r = parse(std::string_view(text).substr(at, end - at));
  std::string sealed;
  // A record whose expiry equals now is already ended, the same rule change() and count() use.
  if (!r || r->expiry <= now || !lda::decode_hex(r->sealed, sealed)) return std::nullopt;
  auto opened = aes_gcm_open(key, sealedFor(r->session, r->user, r->issued, r->expiry), sealed);
  // The user stays empty because the record has only its hash; the caller works the user out from
  // the credentials. When nothing opens, session is left untouched.
  if (opened) session = {id, "", r->issued, r->expiry};
  return opened;
}

void SessionStore::end(const std::vector<std::string>& ids) {
  // Without ids there is no need to take the lock or rewrite the file.
  if (ids.empty()) return;
  std::vector<std::string> ended;
  for (const std::string& id : ids) ended.push_back(sessionHash(id));
  change([&ended](std::vector<Record>& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) {
                                   return std::find(ended.begin(), ended.end(), r.session) !=
                                          ended.end();
                                 }),
                  records.end());
  });
}

void SessionStore::endUser(const std::string& user) {
  // The text must be spelled exactly as it was given to open(), since the hashes are compared.
  const std::string hash = userHash(user);
  change([&hash](std::vector<Record>& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) { return r.user == hash; }),
                  records.end());
  });
}

std::size_t SessionStore::count(std::int64_t now) const {
  const std::vector<Record> records = read();
  // read() returns expired records too, as only change() drops them, so they are filtered out
  // here.
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                [now](const Record& r) { return r.expiry > now; }));
}

}  // namespace lda::model
