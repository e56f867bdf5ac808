// The console's sign-on sessions, kept on the server.
//
// A login cookie (user.h) carries a session's id (128 random bits) and the session's own
// key (256 random bits); this file keeps, for each session, the user's credentials sealed
// under that key (AES-256-GCM, cookie_cipher.h). The file never holds the id, the key,
// the DN or the password themselves: it names a session and its user by keyed hashes
// (HMAC-SHA-256 under a key derived from the web key), one line a session:
//
//   <64 hex: hash of the id> <64 hex: hash of the user> <issue time> <expiry> <sealed, hex>
//
// Times are in seconds since 1970. The seal covers the two hashes and both times, so a
// record moved to another session or given a later expiry no longer opens. A cookie
// without this file, and this file without the cookie, give no password back.
//
// The file (0600) lies in the web key's folder, the one folder of the home the web
// programs write in; it is replaced whole on every change, so a reader never sees half of
// one. Every change reads, edits and writes the file under an exclusive lock on a lock
// file beside it, so two changes at once never lose one, and drops the records that have
// expired.
//
// Bounds, so that the file every request reads stays small: a user (as SessionName::user
// names it, one text for every spelling of a DN) keeps at most kMaxSessionsPerUser live
// sessions, a sign-on beyond that ending the user's oldest; the file keeps at most
// kMaxSessions, and a sign-on there ends the same user's oldest or, when the user holds
// none, is refused (SessionsFull). No sign-on ever ends another user's session.
//
// Failures to read, lock or write throw KeyMaterialError naming the file and the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookie_cipher.h"

namespace lda::model {

// The session file and its lock as the web programs see them from their CGI directory.
inline constexpr const char* kSessionFilePath = "../../webk/sessions";

// The live sessions one user may hold at once, and the file at most.
inline constexpr std::size_t kMaxSessionsPerUser = 1000;
inline constexpr std::size_t kMaxSessions = 10000;
struct SessionLimits {
  std::size_t perUser = kMaxSessionsPerUser;
  std::size_t total = kMaxSessions;
};

// A sign-on refused because the file holds kMaxSessions and none of them is the user's.
class SessionsFull : public KeyMaterialError {
 public:
  using KeyMaterialError::KeyMaterialError;
};

// What names a session: the id the cookie carries, the user it belongs to (one text for
// every spelling of the user's DN) and its times.
struct SessionName {
  std::string id;
  std::string user;
  std::int64_t issued = 0;
  std::int64_t expiry = 0;
};

class SessionStore {
 public:
  // The store in file (its lock is file + ".lock"), keyed with the web key; limits other
  // than the usual ones are for tests.
  explicit SessionStore(const WebKey& key, std::string file = kSessionFilePath,
                        SessionLimits limits = {});
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Records the session with the credentials sealed under key (bounds above).
  void open(const SessionName& session, const SealKey& key, std::string_view credentials);
  // The credentials of the live session id names, opened with key: nullopt when no such
  // session is recorded, it expired by now, or the key does not open its record. A
  // missing file holds no session. The session's name comes back in session.
  std::optional<std::string> credentials(const std::string& id, const SealKey& key,
                                         std::int64_t now, SessionName& session) const;
  // Ends the sessions of these ids (those not recorded are passed over) in one change.
  void end(const std::vector<std::string>& ids);
  // Ends every session of the user.
  void endUser(const std::string& user);

  // The number of live records (tests and the bench).
  std::size_t count(std::int64_t now) const;

 private:
  struct Record {
    std::string session;
    std::string user;
    std::int64_t issued = 0;
    std::int64_t expiry = 0;
    std::string sealed;  // hexadecimal
  };
  std::string sessionHash(const std::string& id) const;
  std::string userHash(const std::string& user) const;
  std::string readText() const;
  static std::optional<Record> parse(std::string_view line);
  std::vector<Record> read() const;
  // Runs edit over the live records under the lock and writes the result.
  template <typename Edit>
  void change(Edit edit);

  std::array<unsigned char, kDigestSize> hashKey_{};
  std::string file_;
  SessionLimits limits_;
};

}  // namespace lda::model
