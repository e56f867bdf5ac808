// Loopback helpers the tests that start their own servers share: a free port to listen
// on, and the machine's own names for a test certificate.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace loopback {

// A loopback port nothing listens on.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// ",DNS:<name>" for the host name and its canonical form: libldap checks a connection
// to "localhost" against the machine's own name, so a test certificate names it too.
inline std::string machine_names() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
  std::string names = std::string(",DNS:") + host;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr &&
        std::string(found->ai_canonname) != host)
      names += std::string(",DNS:") + found->ai_canonname;
    freeaddrinfo(found);
  }
  return names;
}

}  // namespace loopback
