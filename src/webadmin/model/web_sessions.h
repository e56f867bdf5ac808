// The console's sign-on sessions, kept on the server.
//
// A login cookie (user.h) is a bearer credential only while its session is live: the
// cookie's random part names a session, recorded here when the login page makes the
// cookie and ended by a logoff, by a change of the user's password, or by its expiry.
// The record never holds the password, the DN or the random part themselves, only keyed
// hashes (HMAC-SHA-256 under a key derived from the cookie key, cookie_cipher.h), one
// line a session:
//
//   <64 hex: hash of random part, DN and expiry> <64 hex: hash of the DN> <expiry>
//
// The expiry is in seconds since 1970. DNs compare with ASCII letters in upper case, as
// the console compares them. The file (0600) lies in the web key's folder, the one folder
// of the home the web programs write in; it is replaced whole on every change, so a
// reader never sees half of one. Every change reads, edits and writes the file under an
// exclusive lock on a lock file beside it, so two changes at once never lose one, and
// drops the records that have expired.
//
// A user keeps at most kMaxSessionsPerUser live sessions: a sign-on beyond that ends the
// user's oldest, so one account signing on without end cannot make the file, which every
// request reads, grow without bound.
//
// Failures to read, lock or write throw KeyMaterialError naming the file and the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cookie_cipher.h"

namespace lda::model {

// The session file and its lock as the web programs see them from their CGI directory.
inline constexpr const char* kSessionFilePath = "../../webk/sessions";

// The live sessions one user may hold at once.
inline constexpr std::size_t kMaxSessionsPerUser = 1000;

// What names a session: the cookie's random part, the user's normalised DN and the
// session's expiry.
struct SessionName {
  std::string nonce;
  std::string dn;
  std::int64_t expiry = 0;
};

class SessionStore {
 public:
  // The store in file (its lock is file + ".lock"), keyed with the cookie key.
  explicit SessionStore(const WebKey& key, std::string file = kSessionFilePath);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Records the session; beyond kMaxSessionsPerUser the user's oldest ends.
  void open(const SessionName& session);
  // Whether the session is recorded and its expiry lies after now. A missing file holds
  // no session.
  bool isLive(const SessionName& session, std::int64_t now) const;
  // Ends the sessions named (those not recorded are passed over) in one change.
  void end(const std::vector<SessionName>& sessions);
  // Ends every session of the user.
  void endUser(const std::string& dn);

 private:
  struct Record {
    std::string session;
    std::string user;
    std::int64_t expiry = 0;
  };
  std::string sessionHash(const SessionName& session) const;
  std::string userHash(const std::string& dn) const;
  std::vector<Record> read() const;
  // Runs edit over the live records under the lock and writes the result.
  template <typename Edit>
  void change(Edit edit);

  std::array<unsigned char, kCookieTagSize> hashKey_{};
  std::string file_;
};

}  // namespace lda::model
