// A small LDAP peer on a loopback port for the SASL plug-in tests: it answers every bind
// request with what the test's handler says and records what the client sent. Other
// requests are ignored; an unbind closes the connection. Connections are served one
// message at a time on one thread, so a handler needs no locks of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sasltest {

struct BindRequest {
  int message_id = 0;
  std::string dn;
  bool sasl = false;  // else a simple bind
  std::string mechanism;
  bool has_credentials = false;  // the credentials field is present (it may be empty)
  std::string credentials;
};

struct BindReply {
  int result = 0;
  std::optional<std::string> server_credentials;  // serverSaslCreds, when present
};

class LdapResponder {
 public:
  using Handler = std::function<BindReply(const BindRequest&)>;

  explicit LdapResponder(Handler handler);
  ~LdapResponder();
  LdapResponder(const LdapResponder&) = delete;
  LdapResponder& operator=(const LdapResponder&) = delete;

  int port() const { return port_; }
  std::string url() const;
  std::vector<BindRequest> requests() const;

 private:
  void serve();
  // Answers every whole message in buffer, removing it; false when the peer unbound.
  bool answer(int fd, std::string& buffer);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<BindRequest> requests_;
  std::thread thread_;
};

}  // namespace sasltest
