/*
 * Relays loopback connections on one background thread that sleeps in poll and is woken through a
 * pipe. The constructor binds a port the kernel picks, makes the pipe and starts the thread; the
 * destructor sets the stop flag, wakes the thread, joins it and only then closes the descriptors.
 * The test's thread and the relay share atomics and the pipe, so a change of flag has to be
 * followed by a wake-up to be seen at once. Connections belong to the relay thread alone.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rerev::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One relayed connection: bytes read from one side wait in its buffer until the other
// side takes them.
struct TcpProxy::Pair {
  int client = -1;
  int server = -1;
  std::string toServer;
  std::string toClient;
  // Set during a round; the pair itself goes at the round's end, since erasing it earlier would
  // shift the indexes of the others.
  bool done = false;
  ~Pair() {
    closeFd(client);
    closeFd(server);
  }
};

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 from the zeroed address lets the kernel choose; getsockname then tells which port it
  // chose.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the TCP relay cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  nonBlocking(listenFd_);
  int fds[2];
  // Non-blocking at both ends: draining stops when the pipe is empty, and a wake-up does not wait
  // on a full one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "the TCP relay cannot make its wake-up pipe: " << std::strerror(errno);
    return;
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  closeFd(listenFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

void TcpProxy::hold() {
  held_ = true;
  wake();
}

void TcpProxy::release() {
  held_ = false;
  wake();
}

void TcpProxy::wake() {
  if (wakeWrite_ < 0) return;
  char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
}

void TcpProxy::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  // Moves what `from` has into `buffer`; false once that side has closed or failed.
  auto take = [](int from, std::string& buffer) {
    char chunk[16384];
    ssize_t n = ::read(from, chunk, sizeof(chunk));
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  };
  auto give = [](int to, std::string& buffer) {
    ssize_t n = ::write(to, buffer.data(), buffer.size());
    if (n > 0) buffer.erase(0, static_cast<size_t>(n));
    return n >= 0 || errno == EAGAIN || errno == EINTR;
  };
  while (!stopping_) {
    // Read once per round, so that the poll set and the relaying below agree even if the test
    // flips the flag meanwhile.
    const bool held = held_;
    std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (!held) {
      for (const auto& p : pairs) {
        // POLLOUT is asked for only while bytes wait; an idle socket is usually writable and would
        // keep poll from sleeping.
        fds.push_back({p->client, static_cast<short>(POLLIN | (p->toClient.empty() ? 0 : POLLOUT)), 0});
        fds.push_back({p->server, static_cast<short>(POLLIN | (p->toServer.empty() ? 0 : POLLOUT)), 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof(drain)) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      while (true) {
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        auto p = std::make_unique<Pair>();
        p->client = client;
        p->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
        // Loopback connects at once; the socket turns non-blocking afterwards.
        if (p->server < 0 || ::connect(p->server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) continue;
        nonBlocking(p->server);
        ++accepted_;
        pairs.push_back(std::move(p));
      }
    }
    if (held) continue;
    // The polled pairs are the first ones of `pairs`, in order; pairs accepted above come after.
    for (size_t i = 0; 2 + 2 * i + 1 < fds.size(); ++i) {
      Pair& p = *pairs[i];
      const short c = fds[2 + 2 * i].revents;
      const short s = fds[2 + 2 * i + 1].revents;
      if ((c & (POLLIN | POLLHUP | POLLERR)) && !take(p.client, p.toServer)) p.done = true;
      if ((s & (POLLIN | POLLHUP | POLLERR)) && !take(p.server, p.toClient)) p.done = true;
      // Tried without asking for POLLOUT first, so bytes just read go out in the same round;
      // EAGAIN leaves the rest in the buffer.
      if (!p.toServer.empty() && !give(p.server, p.toServer)) p.done = true;
      if (!p.toClient.empty() && !give(p.client, p.toClient)) p.done = true;
    }
    std::erase_if(pairs, [](const auto& p) { return p->done; });
  }
}

std::string withPort(const std::string& url, int port) {
  size_t authority = url.find("://");
  size_t start = authority == std::string::npos ? 0 : authority + 3;
  size_t end = url.find('/', start);
  if (end == std::string::npos) end = url.size();
  size_t colon = url.rfind(':', end);
  if (colon == std::string::npos || colon < start) return url;
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(end);
}

}  // namespace rerev::testing
