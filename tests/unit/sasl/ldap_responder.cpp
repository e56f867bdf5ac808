/*
 * Runs a poll loop on a thread of its own, gathering each client's bytes in a buffer, cutting off
 * whole BER messages and answering the binds among them. The port is listening before the thread
 * starts, so a client may connect as soon as the object exists. A bind is recorded under the mutex
 * before its reply is written, so a client that has its reply finds the request in requests(). The
 * destructor raises a flag and joins the thread, and only then closes the listener.
 */
#include "ldap_responder.h"

#include <arpa/inet.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sasltest {

namespace {

// The length of the first whole BER element in buffer, or 0 while it is incomplete.
size_t element_length(const std::string& buffer) {
  // One tag byte and the first length byte are needed to begin. A whole element has at least these
  // two, so 0 is free to mean "incomplete".
  if (buffer.size() < 2) return 0;
  auto first = static_cast<unsigned char>(buffer[1]);
  size_t header = 2;
  size_t length = first;
  // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01 0A
  // the count is 2, the length 0x010A = 266, the header 4 and the result 270; for 30 0C it is
  // simply 2 + 12 = 14.
  if (first & 0x80) {
    size_t count = first & 0x7f;
    if (buffer.size() < 2 + count) return 0;
    length = 0;
    for (size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(buffer[2 + i]);
    header += count;
  }
  return buffer.size() >= header + length ? header + length : 0;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A socket may take only part of the data, so the rest is sent in further rounds. An error
    // ends the writing without telling the caller.
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void send_bind_response(int fd, int message_id, const BindReply& reply) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess", message_id, LDAP_RES_BIND, reply.result, "", "");
  if (reply.server_credentials) {
    berval value{reply.server_credentials->size(),
                 const_cast<char*>(reply.server_credentials->data())};
    // Here "t" sets the tag for the string that follows. An empty string still writes the field,
    // with length zero; only nullopt leaves it out.
    ber_printf(ber, "tO", static_cast<ber_tag_t>(LDAP_TAG_SASL_RES_CREDS), &value);
  }
  ber_printf(ber, "N}N}");
  berval* flat = nullptr;
  ber_flatten(ber, &flat);
  write_all(fd, flat->bv_val, flat->bv_len);
  ber_bvfree(flat);
  ber_free(ber, 1);
}

}  // namespace

LdapResponder::LdapResponder(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks a free port
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot listen on a loopback port");
  // getsockname has replaced the zero port with the one the system picked.
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener at once; a constructor that throws above
  // leaves no thread to join.
  thread_ = std::thread([this] { serve(); });
}

LdapResponder::~LdapResponder() {
  // Noticed when the current poll returns, after at most 50 ms if nothing happens.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LdapResponder::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

std::vector<BindRequest> LdapResponder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LdapResponder::serve() {
  struct Connection {
    int fd;
    std::string buffer;
  };
  std::vector<Connection> connections;
  while (!stopping_) {
    // Rebuilt each round: entry 0 is the listener and entry i belongs to connections[i - 1]. A
    // client accepted below has no entry yet and is polled from the next round on.
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const auto& c : connections) watched.push_back({c.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
    if (watched[0].revents & POLLIN) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) connections.push_back({fd, {}});
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      // A hang-up or error is handled like data: the read then gives 0 or -1 and the connection is
      // closed.
      if (watched[i].revents == 0) continue;
      Connection& c = connections[i - 1];
      char chunk[4096];
      ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      bool open = n > 0;
      if (open) {
        c.buffer.append(chunk, static_cast<size_t>(n));
        open = answer(c.fd, c.buffer);
      }
      if (!open) {
        ::close(c.fd);
        // Only marked here, since erasing inside the loop would shift the entries that i - 1
        // refers to.
        c.fd = -1;
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (const auto& c : connections) ::close(c.fd);
}

bool LdapResponder::answer(int fd, std::string& buffer) {
  for (size_t length = element_length(buffer); length != 0; length = element_length(buffer)) {
    berval whole{length, buffer.data()};
    BerElement* ber = ber_init(&whole);
    // Can go already, since ber_init has copied the bytes; this also moves the next message to the
    // front for the loop.
    buffer.erase(0, length);
    ber_int_t message_id = 0;
    ber_len_t size = 0;
    bool unbind = false;
    if (ber_scanf(ber, "{i", &message_id) != LBER_ERROR) {
      ber_tag_t tag = ber_peek_tag(ber, &size);
      if (tag == LDAP_REQ_UNBIND) {
        unbind = true;
      } else if (tag == LDAP_REQ_BIND) {
        BindRequest request;
        request.message_id = message_id;
        ber_int_t version = 0;
        berval dn{0, nullptr};
        // "m" yields pointers into ber's own memory, hence the assign() copies before ber_free. A
        // bind whose body doesn't decode is still recorded and answered, with the fields left at
        // their defaults.
        if (ber_scanf(ber, "{im", &version, &dn) != LBER_ERROR) {
          request.dn.assign(dn.bv_val, dn.bv_len);
          if (ber_peek_tag(ber, &size) == LDAP_AUTH_SASL) {
            request.sasl = true;
            berval mechanism{0, nullptr};
            ber_scanf(ber, "{m", &mechanism);
            request.mechanism.assign(mechanism.bv_val, mechanism.bv_len);
            if (ber_peek_tag(ber, &size) == LBER_OCTETSTRING) {
              berval credentials{0, nullptr};
              ber_scanf(ber, "m", &credentials);
              request.has_credentials = true;
              request.credentials.assign(credentials.bv_val, credentials.bv_len);
            }
          }
        }
        {
          // The lock ends with this block, before the handler runs, so a handler may call
          // requests() without deadlock.
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        send_bind_response(fd, message_id, handler_(request));
      }
    }
    ber_free(ber, 1);
    if (unbind) return false;
  }
  return true;
}

}  // namespace sasltest
