#pragma once
// The HTTP client of the CI run client: one exchange at a time with a time-out for the
// whole exchange (redirects included), http and https only, redirects followed by
// hand (at most ten; 301, 302 and 303 turn other methods into GET without a body, 307
// and 308 keep them; Authorization only to the first request's host or a host below
// its domain), proxies from the environment except for loopback addresses and
// localhost. Connections are kept for the next exchange where the server allows it.
// Error texts name the method and the URL first: `Get "URL": ...`, with a URL's password masked.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/url_redact.h"
#include "common/error.h"

namespace rerev::ci {

// How the client's error texts write a URL's password.
inline constexpr std::string_view kPasswordMask = "***";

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
