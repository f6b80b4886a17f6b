#pragma once
// A TCP relay on 127.0.0.1 in the test process, in front of a real server: every
// connection made to its port is carried to the server's port, byte for byte, until the
// test holds it. While held, the relay takes nothing from either side (new connections
// are accepted and wait too), as a hung host or a dead link would; once released, what
// waited goes on. One thread polls every socket.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rerev::testing {

class TcpProxy {
 public:
  // Relays to 127.0.0.1:`targetPort`; listening fails the test.
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Stops carrying bytes, and starts again.
  void hold();
  void release();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair;
  void run();
  void wake();

  int targetPort_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// `url` with its port (the digits after the last ':' of its authority) replaced.
std::string withPort(const std::string& url, int port);

// The port of a test server's URL ("postgres://postgres@127.0.0.1:PORT/NAME?...").
inline int serverPort(const std::string& url) {
  const std::string host = "127.0.0.1:";
  size_t at = url.find(host);
  return at == std::string::npos ? 0 : std::stoi(url.substr(at + host.size()));
}

}  // namespace rerev::testing
