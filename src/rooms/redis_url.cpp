#include "rooms/redis_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/propagate.h"
#include "common/text.h"
#include "common/url_redact.h"

namespace rerev::rooms {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a bad sequence fails, naming at most three bytes from the "%".
Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return fail("bad percent escape " + quote(s.substr(i, 3)));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// The characters a URL's user information may hold as written.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ":" followed by decimal digits only, or nothing at all.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A host as written: the port checked for digits, escapes decoded, and characters a
// host name cannot hold refused.
Result<std::string> checkedHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("the host's '[' is not closed by ']'");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after the host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after the host");
  }
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) == std::string_view::npos) {
      return fail("the host name holds the character " + quote(std::string_view(&c, 1)));
    }
  }
  return unescape(host);
}

// The scheme as a URL parser reads it: the letters, digits, "+", "-" and "." before
// the first ":", starting with a letter; empty (and the whole text left) when there is
// none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("it has no scheme");
      return std::pair{toLower(url.substr(0, i)), url.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), url};
}

// The parts of a URL that a Redis client reads, split as a generic URL parser splits
// them; its complaints are the parser's own.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;  // digits, or empty
  std::string path;  // unescaped
  std::string_view query;
};

Result<UrlParts> splitUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("it holds a control character");
  }
  UrlParts parts;
  REREV_ASSIGN_OR_RETURN(auto schemed, splitScheme(url));
  parts.scheme = std::move(schemed.first);
  std::string_view rest = schemed.second;
  if (hasSuffix(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!hasPrefix(rest, "/")) {
    if (!parts.scheme.empty()) return parts;  // an opaque URL: no host, no path
    if (contains(rest.substr(0, rest.find('/')), ":")) {
      return fail("it has no scheme, and its first path segment holds a ':'");
    }
  }
  if ((!parts.scheme.empty() || !hasPrefix(rest, "///")) && hasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const size_t at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    REREV_ASSIGN_OR_RETURN(auto host, checkedHost(hostPort));
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!validUserinfo(info)) return fail("invalid characters in the user name or password");
      std::string_view user = info, pass;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        pass = info.substr(colon + 1);
      }
      REREV_ASSIGN_OR_RETURN(parts.user, unescape(user));
      // The bad escape is part of the password: the complaint must not quote it.
      auto password = unescape(pass);
      if (!password) return fail("bad percent escape in the password");
      parts.password = std::move(*password);
    }
    // Host name and port as the URL reports them.
    std::string_view h = host;
    if (hasPrefix(h, "[")) {
      size_t close = h.rfind(']');
      parts.port = std::string(h.substr(close + 1));
      h = h.substr(1, close - 1);
    } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
      parts.port = std::string(h.substr(colon));
      h = h.substr(0, colon);
    }
    if (!parts.port.empty()) parts.port.erase(0, 1);
    parts.host = std::string(h);
  }
  REREV_ASSIGN_OR_RETURN(parts.path, unescape(rest));
  return parts;
}

Result<int64_t> parseDb(std::string_view text) {
  auto n = parseInt(text);
  if (!n) return fail(fmt::format("the database {} is not a number", quote(text)));
  return *n;
}

}  // namespace

std::string RedisEndpoint::address() const {
  return unixSocket.empty() ? host + ":" + port : unixSocket;
}

Result<RedisEndpoint> parseRedisUrl(std::string_view url) {
  const std::string_view beforeFragment = url.substr(0, url.find('#'));
  // A text that does not read as a URL is quoted, its passwords masked. Once it reads, a
  // refusal names the part at fault only: a text without a scheme may be a secret pasted
  // in the wrong place.
  auto read = splitUrl(beforeFragment);
  if (!read) {
    return fail(fmt::format("invalid Redis URL {}: {}", quote(redactRedisUrl(beforeFragment)), read.error().text()));
  }
  auto refuse = [](const Error& why) { return fail("invalid Redis URL: " + why.text()); };
  UrlParts& parts = *read;
  if (parts.scheme != "redis" && parts.scheme != "rediss" && parts.scheme != "unix") {
    if (parts.scheme.empty()) return refuse(Error("it has no scheme"));
    return refuse(Error(fmt::format("the scheme {} is not redis, rediss or unix", quote(parts.scheme))));
  }
  if (parts.scheme == "rediss") return fail("rediss (TLS) URLs are not supported by this daemon");

  RedisEndpoint ep;
  ep.user = parts.user;
  ep.password = parts.password;
  if (parts.scheme == "unix") {
    if (isBlank(parts.path)) return refuse(Error("the unix socket path is empty"));
    ep.unixSocket = parts.path;
  } else {
    if (!parts.host.empty()) ep.host = parts.host;
    if (!parts.port.empty()) ep.port = parts.port;
    // The path names the database: empty segments are passed over, more than one
    // segment is refused.
    std::vector<std::string> segments;
    for (const std::string& seg : split(parts.path, "/")) {
      if (!seg.empty()) segments.push_back(seg);
    }
    if (segments.size() > 1) return refuse(Error(fmt::format("the path {} names more than a database number", quote(parts.path))));
    if (segments.size() == 1) {
      auto db = parseDb(segments[0]);
      if (!db) return refuse(db.error());
      ep.db = *db;
    }
  }

  for (const std::string& kv : split(parts.query, "&")) {
    if (kv.empty()) continue;
    std::string key = kv, value;
    if (size_t eq = kv.find('='); eq != std::string::npos) {
      key = kv.substr(0, eq);
      value = kv.substr(eq + 1);
    }
    auto v = unescape(value);
    if (!v) return refuse(Error("the query does not parse"));
    if (key == "db") {
      auto db = parseDb(*v);
      if (!db) return refuse(db.error());
      ep.db = *db;
    } else if (key == "password") {
      ep.password = *v;
    } else if (key == "user" || key == "username") {
      ep.user = *v;
    }
  }
  return ep;
}

std::string redactRedisUrl(std::string_view url) { return redactUrl(url, "xxxxx", {"password"}); }

}  // namespace rerev::rooms
