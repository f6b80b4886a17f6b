// Database URL forms and the masking of their passwords.
#include "common/path.h"
#include "common/text.h"
#include "db/handle.h"

namespace rerev::db {
namespace {

// Sorts a database URL by its prefix into a dialect and the data source name the driver gets,
// without connecting, and separately rewrites URLs so that they can appear in error texts. The two
// paths meet where an unknown scheme is refused, since that message quotes the URL in masked form.
// Masking works on plain text and reports no failure, so it also accepts URLs the classifier
// rejects. Nothing here keeps state between calls.
constexpr std::string_view kSqlitePrefix = "sqlite:///";
constexpr std::string_view kPsycopgPrefix = "postgresql+psycopg://";
constexpr std::string_view kPostgresqlPrefix = "postgresql://";
constexpr std::string_view kPostgresPrefix = "postgres://";
constexpr std::string_view kMask = "xxxxx";

DatabaseTarget sqliteTarget(std::string_view path) {
  return DatabaseTarget{Dialect::kSqlite, "sqlite", path::clean(path)};
}

DatabaseTarget postgresTarget(std::string dsn) {
  return DatabaseTarget{Dialect::kPostgres, "postgres", std::move(dsn)};
}

// Masks the value of every "password=" parameter of a query text ("a=1&password=x").
std::string maskQueryPasswords(std::string_view query) {
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = part.find('=');
    // An empty value is copied as it stands, so "password=&a=1" gains no mask; the name must match
    // exactly, including case.
    if (eq != std::string_view::npos && part.substr(0, eq) == "password" && eq + 1 < part.size()) {
      out.append(part.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

}  // namespace

Result<DatabaseTarget> normalizeDatabaseUrl(std::string_view url) {
  std::string trimmed = trimSpace(url);
  if (trimmed.empty()) return fail("database URL is required");
  if (!contains(trimmed, "://")) return sqliteTarget(trimmed);
  if (hasPrefix(trimmed, kSqlitePrefix)) {
    std::string_view rest = std::string_view(trimmed).substr(kSqlitePrefix.size());
    // "sqlite:////C:/x.db": a drive letter behind a slash.
    if (rest.size() >= 3 && rest[0] == '/' && rest[2] == ':') rest.remove_prefix(1);
    return sqliteTarget(rest);
  }
  // The PostgreSQL spellings end up with one scheme, so URLs that differ only in it share a dsn
  // and with it a handle cache key.
  if (hasPrefix(trimmed, kPsycopgPrefix)) {
    return postgresTarget(std::string(kPostgresPrefix) + trimmed.substr(kPsycopgPrefix.size()));
  }
  if (hasPrefix(trimmed, kPostgresqlPrefix)) {
    return postgresTarget(std::string(kPostgresPrefix) + trimmed.substr(kPostgresqlPrefix.size()));
  }
  if (hasPrefix(trimmed, kPostgresPrefix)) return postgresTarget(trimmed);
  return fail("unsupported database URL: " + maskDatabaseUrl(trimmed));
}

std::string maskDatabaseUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string out(url.substr(0, authStart));
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1));
      out.append(kMask);
    } else {
      out.append(userinfo);
    }
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  std::string_view rest = url.substr(authEnd);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1);
  size_t hash = query.find('#');
  // Without a '#', hash is npos and the whole query is masked; otherwise the fragment is kept out
  // of the last parameter and appended unchanged.
  out.append(maskQueryPasswords(query.substr(0, hash)));
  if (hash != std::string_view::npos) out.append(query.substr(hash));
  return out;
}

}  // namespace rerev::db
