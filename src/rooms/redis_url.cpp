#include "rooms/redis_url.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/url_redact.h"

namespace rerev::rooms {
namespace {

// %XX sequences decoded; an invalid sequence fails.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return fail("redis: invalid URL escape");
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

Result<int64_t> parseDb(std::string_view text) {
  auto n = parseInt(text);
  if (!n || *n < 0) return fail(fmt::format("redis: invalid database number: {}", quote(text)));
  return *n;
}


// The scheme as a URL parser reads it: the letters, digits, "+", "-" and "." before
// the first ":", starting with a letter; empty when the text has none.
Result<std::string> urlScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(fmt::format("parse {}: missing protocol scheme", quote(redactRedisUrl(url))));
      return toLower(url.substr(0, i));
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

std::string RedisEndpoint::address() const {
  return unixSocket.empty() ? host + ":" + std::to_string(port) : unixSocket;
}

Result<RedisEndpoint> parseRedisUrl(std::string_view url) {
  auto named = urlScheme(url);
  if (!named) return std::unexpected(named.error());
  if (*named != "redis" && *named != "rediss" && *named != "unix") {
    return fail(fmt::format("redis: invalid URL scheme: {}", *named));
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("redis: invalid URL: missing scheme");
  const std::string scheme = toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  if (scheme == "rediss") return fail("rediss (TLS) URLs are not supported by this daemon");
  if (scheme != "redis" && scheme != "unix") return fail(fmt::format("redis: invalid URL scheme: {}", scheme));

  RedisEndpoint ep;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // user:password@ (the last "@" ends it: passwords may hold "@" when escaped or not)
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info, pass;
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
    }
    auto u = unescape(user);
    auto p = unescape(pass);
    if (!u || !p) return fail("redis: invalid URL user information");
    ep.user = *u;
    ep.password = *p;
  }

  if (scheme == "unix") {
    if (rest.empty() || rest[0] != '/') return fail("redis: invalid unix URL: the socket path must be absolute");
    auto path = unescape(rest);
    if (!path) return std::unexpected(path.error());
    ep.unixSocket = *path;
  } else {
    std::string_view hostPort = rest, path;
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      hostPort = rest.substr(0, slash);
      path = rest.substr(slash + 1);
    }
    std::string_view host = hostPort, port;
    if (!hostPort.empty() && hostPort[0] == '[') {  // [v6]:port
      size_t close = hostPort.find(']');
      if (close == std::string_view::npos) return fail("redis: invalid URL host");
      host = hostPort.substr(1, close - 1);
      if (close + 1 < hostPort.size()) {
        if (hostPort[close + 1] != ':') return fail("redis: invalid URL host");
        port = hostPort.substr(close + 2);
      }
    } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    }
    if (!host.empty()) ep.host = std::string(host);
    if (!port.empty()) {
      auto n = parseInt(port);
      if (!n || *n <= 0 || *n > 65535) return fail(fmt::format("redis: invalid port: {}", quote(port)));
      ep.port = static_cast<int>(*n);
    }
    // The path names the database: empty segments are passed over, more than one
    // segment is refused.
    std::vector<std::string> segments;
    for (const std::string& seg : split(path, "/")) {
      if (!seg.empty()) segments.push_back(seg);
    }
    if (segments.size() > 1) return fail(fmt::format("redis: invalid URL path: /{}", path));
    if (segments.size() == 1) {
      auto db = parseDb(segments[0]);
      if (!db) return std::unexpected(db.error());
      ep.db = *db;
    }
  }

  for (const std::string& kv : split(query, "&")) {
    if (kv.empty()) continue;
    std::string key = kv, value;
    if (size_t eq = kv.find('='); eq != std::string::npos) {
      key = kv.substr(0, eq);
      value = kv.substr(eq + 1);
    }
    auto v = unescape(value);
    if (!v) return fail("redis: invalid URL query");
    if (key == "db") {
      auto db = parseDb(*v);
      if (!db) return std::unexpected(db.error());
      ep.db = *db;
    } else if (key == "password") {
      ep.password = *v;
    } else if (key == "user" || key == "username") {
      ep.user = *v;
    }
  }
  return ep;
}

std::string redactRedisUrl(std::string_view url) {
  std::string out = redactURL(url);
  if (size_t q = out.find("password="); q != std::string::npos) {
    size_t end = out.find('&', q);
    out.replace(q + 9, (end == std::string::npos ? out.size() : end) - q - 9, "xxxxx");
  }
  return out;
}

}  // namespace rerev::rooms
