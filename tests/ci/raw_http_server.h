#pragma once
// A loopback server that answers every connection with the same bytes and closes it,
// for answers no well-behaved server sends: a body cut short of its Content-Length.
// Made kStall, it keeps each connection open after those bytes, sending nothing more,
// until the server ends (a server that sent its headers and then hung).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace rerev::ci::testing {

class RawServer {
 public:
  enum Ending { kClose, kStall };

  explicit RawServer(std::string answer, Ending ending = kClose) : answer_(std::move(answer)), ending_(ending) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      while (ending_ == kStall && !stop_) {
        // Until the client gives up (its end of the connection reads as closed) or the
        // server ends; nothing more is sent.
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) > 0 && ::read(c, buf, sizeof buf) <= 0) break;
      }
      ::close(c);
    }
  }

  std::string answer_;
  Ending ending_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rerev::ci::testing
