#pragma once
// Where a Redis server is and how to log in: "redis://[user[:password]@]host[:port][/db]"
// or "unix:///path/to/socket[?db=N&password=...]". TLS ("rediss://") is not served.
// No error text ever holds the password.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::rooms {

struct RedisEndpoint {
  std::string host = "localhost";
  std::string port = "6379";  // decimal digits, as the URL spells them
  std::string unixSocket;  // set for unix:// URLs; host and port are then unused
  std::string user;
  std::string password;
  int64_t db = 0;

  // "host:port" or the socket path, for messages.
  std::string address() const;
};

Result<RedisEndpoint> parseRedisUrl(std::string_view url);

// The URL with every password (of the user information, and each "password" query
// parameter) replaced by "xxxxx", for messages and logs.
std::string redactRedisUrl(std::string_view url);

}  // namespace rerev::rooms
