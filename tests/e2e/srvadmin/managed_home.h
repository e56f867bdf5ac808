// A throw-away installation home for tests of the managed server: LDAPHOME points at a new
// temporary directory holding the sample configuration, the server listens on the
// loopback address at a free port, and whatever server the test started is stopped by
// its pid when the home goes.
#pragma once

#include <sys/types.h>

#include <string>

class ManagedHome {
 public:
  ManagedHome();
  ~ManagedHome();
  ManagedHome(const ManagedHome&) = delete;
  ManagedHome& operator=(const ManagedHome&) = delete;

  const std::string& path() const { return path_; }
  std::string state_file(const std::string& name) const;
  // The server's pid from the layer's pid file, 0 when there is none.
  pid_t server_pid() const;
  // Polls the layer's run state until it is state; false after timeout_ms.
  bool wait_for_state(int state, int timeout_ms = 10000) const;
  // Stops the server by its pid and waits for it to go.
  void kill_server() const;

 private:
  std::string path_;
};

// A simple bind to ldap[s]://127.0.0.1:port; the LDAP result code (negative client codes
// as libldap gives them).
int try_bind(const std::string& scheme, int port, const std::string& dn,
             const std::string& password);
