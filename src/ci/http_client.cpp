#include "ci/http_client.h"

#include <arpa/inet.h>
// The calls go through a table of the loaded library's functions, so the header's
// type-checking macros, which would take those calls for its own, stay off.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdlib>

#include "common/mutex.h"
#include "common/os_error.h"
#include "common/propagate.h"
#include "common/shared_library.h"
#include "common/text.h"
#include "common/url_redact.h"

namespace rerev::ci {
namespace {

// How error texts write a URL's password and its secret query values.
constexpr std::string_view kSecretMask = "***";

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// The parts of a URL that the client decides on.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // empty for the scheme's default

  // The port a connection goes to, the scheme's own when the URL names none.
  std::string effectivePort() const {
    if (!port.empty()) return port;
    return scheme == "https" ? "443" : "80";
  }
};

// The URL's scheme: letters first, then letters, digits, "+", "-" or "."; none when
// the text before the first ":" is not one.
std::string schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return toLower(url.substr(0, i));
    return "";
  }
  return "";
}

// An exchange that did not finish within the client's time-out, redirects included.
constexpr const char* kTimedOut = "timed out before the server answered";
// An answer whose headers came but whose body did not come whole.
constexpr const char* kTimedOutInBody = "timed out before the answer's body was complete";
constexpr const char* kCutAnswer = "the connection ended before the answer's body was complete";

// An exchange that failed before an answer came, in the form of the CI server's own
// failures: "GET <url> failed: <why>", the URL's password masked.
Error urlError(std::string_view method, std::string_view url, std::string_view text) {
  return Error(std::string(method) + " " + urlForMessages(url) + " failed: " + std::string(text));
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || hasSuffix(host, ".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string envFirst(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(b); v != nullptr && *v != '\0') return v;
  return "";
}

// Whether one NO_PROXY entry covers the host: "*", an address or CIDR block, a
// domain and its subdomains, or (with a leading ".") its subdomains only; an entry
// with a port covers that port only.
bool noProxyCovers(std::string entry, const UrlParts& u) {
  entry = toLower(trimSpace(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string port;
  if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon &&
                                       entry.find('/') == std::string::npos) {
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!port.empty() && port != u.port) return false;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    in_addr net{}, host{};
    int bits = std::atoi(entry.c_str() + slash + 1);
    if (::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) != 1 ||
        ::inet_pton(AF_INET, u.host.c_str(), &host) != 1 || bits < 0 || bits > 32) {
      return false;
    }
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ntohl(net.s_addr) & mask) == (ntohl(host.s_addr) & mask);
  }
  if (entry.front() == '.') return hasSuffix(u.host, entry);
  return u.host == entry || hasSuffix(u.host, "." + entry);
}

// The proxy for a request from the environment (HTTPS_PROXY or HTTP_PROXY by the
// scheme, upper case first, none for loopback hosts or those NO_PROXY names); "" for none.
std::string proxyFor(const UrlParts& u) {
  if (isLoopbackHost(u.host)) return "";
  std::string proxy = u.scheme == "https" ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string noProxy = envFirst("NO_PROXY", "no_proxy");
  size_t start = 0;
  for (;;) {
    size_t comma = noProxy.find(',', start);
    if (noProxyCovers(noProxy.substr(start, comma - start), u)) return "";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// The token was given for one origin: another port of the host is another server, a
// subdomain may be someone else's, and plain http would carry it in clear text.
bool sameOrigin(const UrlParts& dest, const UrlParts& initial) {
  return dest.scheme == initial.scheme && dest.host == initial.host && dest.effectivePort() == initial.effectivePort();
}

// The body of one hop, refused once it would pass the bound.
struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const size_t n = size * count;
  if (n > kMaxAnswerBodyBytes - sink.body->size()) {
    sink.tooLarge = true;
    return 0;  // ends the transfer
  }
  sink.body->append(data, n);
  return n;
}

constexpr const char* kBodyTooLarge = "the answer's body is larger than 16 MiB";

// What the header lines of one hop told: whether a final (not 1xx) answer's headers
// arrived whole, and its Location as sent.
struct HeaderState {
  int status = 0;
  bool complete = false;
  std::string location;
};

size_t readHeader(char* data, size_t size, size_t count, void* out) {
  auto& h = *static_cast<HeaderState*>(out);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    h.complete = false;
    h.location.clear();
    size_t sp = line.find(' ');
    h.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    h.complete = h.status >= 200;
  } else if (h.location.empty() && line.size() > 9 && equalFold(line.substr(0, 9), "location:")) {
    h.location = trimSpace(line.substr(9));
  }
  return size * count;
}

// A header value may hold no control character but a tab: it could end the header.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// libcurl is loaded when the first CI request is sent, not at start: it brings a TLS
// stack, HTTP/2, SSH, LDAP and Kerberos libraries with it. Its functions are called
// through this table, filled once, with the library's global set-up done right after
// loading (safe beside running threads in the libcurl this is built against).
#define REREV_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup) \
  X(curl_easy_getinfo) \
  X(curl_easy_init) \
  X(curl_easy_perform) \
  X(curl_easy_reset) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_free) \
  X(curl_global_init) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_cleanup) \
  X(curl_url_get) \
  X(curl_url_set)

struct CurlApi {
#define REREV_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  REREV_CURL_FUNCTIONS(REREV_CURL_MEMBER)
#undef REREV_CURL_MEMBER
};

constexpr const char* kLibcurlFile = "libcurl.so.4";

Result<CurlApi> loadCurl() {
  auto loaded = loadLibraryApi<CurlApi>(kLibcurlFile, "the HTTP client library", [](SharedLibrary lib, CurlApi& api) {
    Status bound = ok();
#define REREV_CURL_BIND(name) \
  if (bound) bound = bindSymbol(lib, #name, api.name);
    REREV_CURL_FUNCTIONS(REREV_CURL_BIND)
#undef REREV_CURL_BIND
    return bound;
  });
  if (!loaded) return loaded;
  const CurlApi& api = *loaded;
  if (CURLcode code = api.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail("the HTTP client library could not be set up: error " + std::to_string(static_cast<int>(code)));
  }
  return loaded;
}

const Result<CurlApi>& curlLibrary() {
  static const Result<CurlApi> loaded = loadCurl();
  return loaded;
}

// The loaded functions; only for code that runs after Impl::start succeeded.
const CurlApi& curlApi() { return *curlLibrary(); }

}  // namespace

std::string urlForMessages(std::string_view url) {
  return redactUrl(url, kSecretMask,
                   {"token", "access_token", "accesstoken", "private_token", "api_key", "apikey", "key", "secret",
                    "client_secret", "password", "auth", "sig", "signature"});
}

struct HttpClient::Impl {
  // One exchange at a time on the kept connections; each is bounded by the client's
  // exchange time-out, so a caller waits at most for the exchanges ahead of it.
  Mutex mu;
  std::string op GUARDED_BY(mu);  // the first request's method: errors name it on every hop
  CURL* curl GUARDED_BY(mu) = nullptr;
  CURLU* parser GUARDED_BY(mu) = nullptr;

  ~Impl() {
    if (parser != nullptr) curlApi().curl_url_cleanup(parser);
    if (curl != nullptr) curlApi().curl_easy_cleanup(curl);
  }

  // Loads the library and makes the handles on the first exchange.
  Status start() REQUIRES(mu) {
    if (curl != nullptr && parser != nullptr) return ok();
    const Result<CurlApi>& library = curlLibrary();
    if (!library) return std::unexpected(library.error());
    if (curl == nullptr) curl = library->curl_easy_init();
    if (parser == nullptr) parser = library->curl_url();
    if (curl == nullptr || parser == nullptr) return fail("the HTTP client could not start");
    return ok();
  }

  // Checks the URL before sending and fills its parts. In this order: a URL that does not parse is refused before the request exists (the parse
  // error alone, without the method), then the scheme, the header values and
  // the host are checked when it is sent.
  Status parse(const HttpRequest& r, UrlParts& out) REQUIRES(mu) {
    out.scheme = schemeOf(r.url);
    bool isHttp = out.scheme == "http" || out.scheme == "https";
    if (isHttp && curlApi().curl_url_set(parser, CURLUPART_URL, r.url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
      return fail(Error("invalid URL " + quote(urlForMessages(r.url))));
    }
    if (!isHttp) {
      if (out.scheme.empty()) return fail(urlError(op, r.url, "the URL has no scheme"));
      return fail(urlError(op, r.url, "the scheme " + quote(out.scheme) + " is not http or https"));
    }
    if (!isBlank(r.bearerToken) && !validHeaderValue(r.bearerToken)) {
      // Never echoed: the token is a secret.
      return fail(urlError(
          op, r.url, "the access token holds a control character and cannot be sent in the Authorization header"));
    }
    char* host = nullptr;
    if (curlApi().curl_url_get(parser, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
      if (host != nullptr) curlApi().curl_free(host);
      return fail(urlError(op, r.url, "the URL names no host"));
    }
    out.host = toLower(host);
    curlApi().curl_free(host);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
      out.host = out.host.substr(1, out.host.size() - 2);
    }
    char* port = nullptr;
    if (curlApi().curl_url_get(parser, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
      out.port = port;
      curlApi().curl_free(port);
    } else {
      out.port.clear();
    }
    return ok();
  }

  Error transportError(const HttpRequest& r, const UrlParts& u, CURLcode code, const char* detail) REQUIRES(mu) {
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return urlError(op, r.url, kTimedOut);
      case CURLE_COULDNT_RESOLVE_HOST:
        return urlError(op, r.url, "cannot resolve the host " + quote(u.host));
      case CURLE_COULDNT_CONNECT: {
        long osErrno = 0;
        curlApi().curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
        std::string port = u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port;
        std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
        return urlError(op, r.url,
                        "cannot connect to " + host + ":" + port + ": " +
                            (osErrno != 0 ? errnoText(static_cast<int>(osErrno)) : std::string("connection refused")));
      }
      default:
        return urlError(op, r.url, *detail != '\0' ? detail : curlApi().curl_easy_strerror(code));
    }
  }

  Error cutAnswerError(const HttpRequest& r, CURLcode code) REQUIRES(mu) {
    if (code == CURLE_OPERATION_TIMEDOUT) return urlError(op, r.url, kTimedOutInBody);
    return urlError(op, r.url, kCutAnswer);
  }

  // One hop: no redirect followed. `location` gets the resolved Location, `rawLocation`
  // the header as sent.
  Result<HttpResponse> hop(const HttpRequest& r, const UrlParts& u, bool withAuth, long timeoutMs,
                           std::string& location, std::string& rawLocation) REQUIRES(mu) {
    curlApi().curl_easy_reset(curl);  // keeps the connection cache
    char errbuf[CURL_ERROR_SIZE] = {0};
    HttpResponse response;
    curlApi().curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curlApi().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curlApi().curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curlApi().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curlApi().curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curlApi().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curlApi().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curlApi().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    std::string proxy = proxyFor(u);
    curlApi().curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" switches the environment's proxies off
    // A declared length past the bound is refused before the body is read; a body
    // without one is cut off by the sink as it passes.
    curlApi().curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBodyBytes));
    BodySink sink{&response.body};
    curlApi().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curlApi().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    HeaderState seen;
    curlApi().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &readHeader);
    curlApi().curl_easy_setopt(curl, CURLOPT_HEADERDATA, &seen);
    struct curl_slist* headers = nullptr;
    headers = curlApi().curl_slist_append(headers, "Accept:");
    headers = curlApi().curl_slist_append(headers, "Expect:");
    headers = curlApi().curl_slist_append(headers, "User-Agent: rerev/" REREV_VERSION);
    std::string auth;
    if (withAuth && !isBlank(r.bearerToken)) {
      auth = "Authorization: Bearer " + r.bearerToken;
      headers = curlApi().curl_slist_append(headers, auth.c_str());
    }
    if (r.body) {
      headers = curlApi().curl_slist_append(headers, "Content-Type: application/json");
      curlApi().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body->data());
      curlApi().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      if (r.method != "POST") curlApi().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET") {
      curlApi().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curlApi().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.method == "POST") {
        curlApi().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curlApi().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      }
    }
    curlApi().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode code = curlApi().curl_easy_perform(curl);
    curlApi().curl_slist_free_all(headers);
    curlApi().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return fail(urlError(op, r.url, kBodyTooLarge));
    // An answer whose body did not arrive whole (the time-out ran out, the connection
    // dropped, fewer bytes came than its Content-Length or its chunks promised) is no
    // answer: what arrived of it would read as a short, well-formed success.
    if (code != CURLE_OK && seen.complete) return fail(cutAnswerError(r, code));
    if (code != CURLE_OK) return fail(transportError(r, u, code, errbuf));
    rawLocation = seen.location;
    long status = 0;
    curlApi().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* redirect = nullptr;
    location.clear();
    if (curlApi().curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      location = redirect;
    }
    return response;
  }
};

HttpClient::HttpClient(std::chrono::milliseconds exchangeTimeout)
    : impl_(std::make_unique<Impl>()), exchangeTimeout_(exchangeTimeout) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  MutexLock lock(impl_->mu);
  impl_->op = request.method;
  REREV_RETURN_IF_ERROR(impl_->start());
  auto deadline = Clock::now() + exchangeTimeout_;
  HttpRequest current = request;
  UrlParts parts;
  REREV_RETURN_IF_ERROR(impl_->parse(current, parts));
  const UrlParts initial = parts;
  // Once a redirect leaves the first origin, Authorization stays off, also when a later
  // hop comes back.
  bool withAuth = true;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return fail(urlError(request.method, current.url,
                           kTimedOut));
    }
    std::string location, rawLocation;
    withAuth = withAuth && sameOrigin(parts, initial);
    auto response = impl_->hop(current, parts, withAuth, static_cast<long>(left), location, rawLocation);
    if (!response) return response;
    int s = response->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || location.empty()) return response;
    HttpRequest next = current;
    next.url = location;
    if (s == 301 || s == 302 || s == 303) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.reset();
    }
    // The tenth redirect in a row is refused, naming the Location as sent.
    if (redirects + 1 >= kMaxRedirects) return fail(urlError(request.method, rawLocation, "stopped after 10 redirects"));
    REREV_RETURN_IF_ERROR(impl_->parse(next, parts));
    current = std::move(next);
  }
}

}  // namespace rerev::ci
