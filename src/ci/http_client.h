#pragma once
// The HTTP client of the CI run client: one exchange at a time with a time-out for the
// whole exchange (redirects included), http and https only, redirects followed by
// hand (at most ten; 301, 302 and 303 turn other methods into GET without a body, 307
// and 308 keep them; Authorization only while every hop stays on the first request's
// origin: its scheme, host and port), proxies from the environment except for loopback
// addresses and localhost, answers' bodies bounded by kMaxAnswerBodyBytes. Connections
// are kept for the next exchange where the server allows it. Error texts name the
// method and the URL first ("GET <url> failed: ..."), the URL written by urlForMessages.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rerev::ci {

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::string bearerToken;          // sent as "Authorization: Bearer <token>" when not blank
  std::optional<std::string> body;  // JSON text, sent with "Content-Type: application/json"
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// How long one exchange (redirects included) may take unless the client is told otherwise.
inline constexpr std::chrono::milliseconds kDefaultExchangeTimeout{8000};

// The largest answer body an exchange takes: CI run lists and reports are a few KiB,
// so a body past 16 MiB is no CI answer, and the exchange fails instead of holding it.
inline constexpr size_t kMaxAnswerBodyBytes = size_t{16} << 20;

// A URL as error texts write it: the password of its user information and the values
// of query parameters that name secrets ("token", "access_token", "api_key", ...) masked.
std::string urlForMessages(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds exchangeTimeout = kDefaultExchangeTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, ended with the time-out error once it has taken the exchange time-out.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::chrono::milliseconds exchangeTimeout_;
};

}  // namespace rerev::ci
