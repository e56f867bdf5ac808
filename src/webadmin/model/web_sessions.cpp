#include "web_sessions.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

#include "ascii_case.h"
#include "hex.h"
#include "secure_file.h"
#include "unique_fd.h"

namespace lda::model {
namespace {

constexpr std::string_view kSessionKeyLabel = "ldapweb session record key";

[[noreturn]] void fail(const std::string& file, const char* what, int error) {
  throw KeyMaterialError(
      "session file " + file + " cannot be " + what + ": " + std::strerror(error), error);
}

bool isHash(const std::string& text) {
  return text.size() == 2 * kCookieTagSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return lda::hex_digit_value(c) >= 0; });
}

// The exclusive lock on file + ".lock", released when it goes.
class ChangeLock {
 public:
  explicit ChangeLock(const std::string& file)
      : fd_(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) fail(file, "locked", errno);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail(file, "locked", errno);
    }
  }

 private:
  lda::UniqueFd fd_;
};

}  // namespace

SessionStore::SessionStore(const WebKey& key, std::string file) : file_(std::move(file)) {
  hashKey_ = hmac_sha256(key.data(), key.size(), kSessionKeyLabel);
}

SessionStore::~SessionStore() { wipe(hashKey_.data(), hashKey_.size()); }

std::string SessionStore::sessionHash(const SessionName& session) const {
  const std::string text = "session\n" + session.nonce + "\n" + lda::ascii_upper(session.dn) +
                           "\n" + std::to_string(session.expiry);
  const Digest digest = hmac_sha256(hashKey_.data(), hashKey_.size(), text);
  return lda::lower_hex(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string SessionStore::userHash(const std::string& dn) const {
  const Digest digest =
      hmac_sha256(hashKey_.data(), hashKey_.size(), "user\n" + lda::ascii_upper(dn));
  return lda::lower_hex(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Lines that are not records (a damaged file) are passed over: they name no session.
std::vector<SessionStore::Record> SessionStore::read() const {
  std::string text;
  try {
    text = lda::read_whole_file(file_);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return {};
    fail(file_, "read", e.code().value());
  }
  std::vector<Record> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Record record;
    if (fields >> record.session >> record.user >> record.expiry && isHash(record.session) &&
        isHash(record.user)) {
      records.push_back(std::move(record));
    }
  }
  return records;
}

template <typename Edit>
void SessionStore::change(Edit edit) {
  const ChangeLock lock(file_);
  lda::remove_stale_temporaries(file_);
  std::vector<Record> records = read();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  records.erase(std::remove_if(records.begin(), records.end(),
                               [now](const Record& r) { return r.expiry <= now; }),
                records.end());
  edit(records);
  std::string text;
  for (const Record& r : records)
    text += r.session + " " + r.user + " " + std::to_string(r.expiry) + "\n";
  try {
    lda::write_file_atomically(file_, text, 0600, 0600);
  } catch (const std::system_error& e) {
    fail(file_, "written", e.code().value());
  }
}

void SessionStore::open(const SessionName& session) {
  Record record{sessionHash(session), userHash(session.dn), session.expiry};
  change([&record](std::vector<Record>& records) {
    // Records are kept in the order they were opened: the first of the user's are the oldest.
    const std::string user = record.user;
    records.push_back(std::move(record));
    auto held = static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const Record& r) { return r.user == user; }));
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) {
                                   if (held <= kMaxSessionsPerUser || r.user != user) return false;
                                   --held;
                                   return true;
                                 }),
                  records.end());
  });
}

bool SessionStore::isLive(const SessionName& session, std::int64_t now) const {
  if (session.expiry <= now) return false;
  const std::string wanted = sessionHash(session);
  const std::vector<Record> records = read();
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return r.session == wanted && r.expiry == session.expiry;
  });
}

void SessionStore::end(const std::vector<SessionName>& sessions) {
  if (sessions.empty()) return;
  std::vector<std::string> ended;
  for (const SessionName& session : sessions) ended.push_back(sessionHash(session));
  change([&ended](std::vector<Record>& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) {
                                   return std::find(ended.begin(), ended.end(), r.session) !=
                                          ended.end();
                                 }),
                  records.end());
  });
}

void SessionStore::endUser(const std::string& dn) {
  const std::string user = userHash(dn);
  change([&user](std::vector<Record>& records) {
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Record& r) { return r.user == user; }),
                  records.end());
  });
}

}  // namespace lda::model
