/*
 * Runs a small TCP server on the loopback address that answers a connection with fixed bytes,
 * whatever the client asked. The constructor listens before it starts the thread, so clients can
 * connect as soon as it returns. serve() takes one connection at a time until the destructor sets
 * the stop flag.
 */
#include "narv/testing/raw_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace narv::testing {

RawResponder::RawResponder(std::string reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("the raw responder has no socket");
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
  // reports it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("the raw responder cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawResponder::~RawResponder() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joining before the close keeps serve() from polling a descriptor number that has already been
  // given up.
  thread_.join();
  ::close(listener_);
}

std::string RawResponder::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawResponder::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit brings the loop back to stopping_ even when no client comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ++connections_;
    // Take what the client sent first (the request head, or a part of it), then answer.
    char buffer[4096];
    pollfd readable{peer, POLLIN, 0};
    // A client that sends nothing within 1000 ms still gets the reply.
    if (::poll(&readable, 1, 1000) > 0) (void)::recv(peer, buffer, sizeof buffer, 0);
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      // send may take only a part, so the loop goes on from sent. MSG_NOSIGNAL makes a closed peer
      // an error result instead of a SIGPIPE that could end the test program.
      ssize_t n = ::send(peer, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    ::close(peer);
  }
}

}  // namespace narv::testing
