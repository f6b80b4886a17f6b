/*
 * Masks credentials in URL text by searching for delimiters, without a full URL parse. The short
 * form replaces the password in the user information; the long form runs that first and then walks
 * the query of the result, so its offsets refer to the already masked text.
 */
#include "common/url_redact.h"

#include "common/text.h"

namespace rerev {
namespace {

int urlHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query key as a query reader decodes it ("+" is a space, %XX a byte); a bad escape
// is kept as written.
std::string decodedQueryKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '+') {
      out += ' ';
    } else if (key[i] == '%' && i + 2 < key.size() && urlHexDigit(key[i + 1]) >= 0 && urlHexDigit(key[i + 2]) >= 0) {
      // %5F gives 5 * 16 + 15 = 95, an underscore.
      out += static_cast<char>(urlHexDigit(key[i + 1]) * 16 + urlHexDigit(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

bool isSecretKey(std::string_view key, std::initializer_list<std::string_view> secretKeys) {
  const std::string decoded = toLower(decodedQueryKey(key));
  for (std::string_view secret : secretKeys) {
    if (decoded == toLower(secret)) return true;
  }
  return false;
}

}  // namespace

std::string redactUrl(std::string_view url, std::string_view mask) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last '@' ends the user information, so a password with a raw '@' in it is masked whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += mask;
  out += url.substr(start + at);
  return out;
}

std::string redactUrl(std::string_view url, std::string_view mask, std::initializer_list<std::string_view> secretKeys) {
  const std::string masked = redactUrl(url, mask);
  const size_t q = masked.find('?');
  if (q == std::string::npos) return masked;
  const size_t fragment = masked.find('#', q);
  const size_t queryEnd = fragment == std::string::npos ? masked.size() : fragment;
  std::string out = masked.substr(0, q + 1);
  size_t pos = q + 1;
  // After a trailing '&' pos equals queryEnd, which gives one last empty pair.
  while (pos <= queryEnd) {
    size_t amp = masked.find('&', pos);
    // An '&' past queryEnd belongs to the fragment and must not split a pair.
    if (amp == std::string::npos || amp > queryEnd) amp = queryEnd;
    std::string_view pair = std::string_view(masked).substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isSecretKey(pair.substr(0, eq), secretKeys)) {
      // The key goes out as written, since its decoded form serves only for the comparison.
      out += pair.substr(0, eq + 1);
      out += mask;
    } else {
      out += pair;
    }
    if (amp == queryEnd) break;
    out += '&';
    pos = amp + 1;
  }
  out += std::string_view(masked).substr(queryEnd);
  return out;
}

}  // namespace rerev
