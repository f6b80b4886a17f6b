// The PostgreSQL engine: a pool of libpq connections driven asynchronously, so that
// the caller's context can end a connection attempt or a running statement.
//
// Nothing here waits on the server past the caller's deadline: connections are made,
// statements sent and answers awaited without blocking, and a statement whose context
// ends gives up its connection (a cancel request would open a connection of its own and
// wait for the server without a bound, which a hung host never ends).
//
// Pool invariants (under `mu_`): `open_` counts the connections that exist, idle or
// lent, and never exceeds kMaxOpen; `idle_` holds at most kMaxIdle connections, each
// idle at the protocol level (no transaction, no pending result). A connection that
// broke, or whose state is unknown after a failure, is closed instead of returned.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/shared_library.h"
#include "common/propagate.h"
#include "common/text.h"
#include "db/driver_shared.h"
#include "db/sql.h"

namespace rerev::db {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxOpen = 5;
constexpr int kMaxIdle = 5;
constexpr int kDefaultConnectTimeoutSeconds = 10;
// How long a rollback may take, within the caller's context, before its connection is given up.
constexpr milliseconds kRollbackGrace{5000};
// A connection whose peer stopped answering fails on its own, even between calls: idle
// for 5 s, the kernel probes it every 5 s and gives up after 3 unanswered probes, and
// data the peer has not acknowledged for 15 s (the call's deadline) ends it.
constexpr const char* kKeepaliveIdleSeconds = "5";
constexpr const char* kKeepaliveIntervalSeconds = "5";
constexpr const char* kKeepaliveCount = "3";
constexpr const char* kTcpUserTimeoutMs = "15000";

// Type OIDs of the built-in types whose values are not read as text.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// libpq is loaded when the first PostgreSQL database is opened, not at start: it brings
// its TLS, Kerberos and LDAP libraries with it. Its functions are called through this
// table, filled once; every caller got here through a successful openPostgres.
#define REREV_LIBPQ_FUNCTIONS(X) \
  X(PQclear) \
  X(PQcmdStatus) \
  X(PQcmdTuples) \
  X(PQconnectPoll) \
  X(PQconnectStartParams) \
  X(PQconninfo) \
  X(PQconninfoFree) \
  X(PQconninfoParse) \
  X(PQconsumeInput) \
  X(PQenterPipelineMode) \
  X(PQexitPipelineMode) \
  X(PQerrorMessage) \
  X(PQfinish) \
  X(PQflush) \
  X(PQfname) \
  X(PQfreemem) \
  X(PQftype) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQisBusy) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQpipelineSync) \
  X(PQresultErrorField) \
  X(PQresultErrorMessage) \
  X(PQresultStatus) \
  X(PQsendPrepare) \
  X(PQsendQuery) \
  X(PQsendQueryParams) \
  X(PQsendQueryPrepared) \
  X(PQsetNoticeProcessor) \
  X(PQsetnonblocking) \
  X(PQsocket) \
  X(PQstatus) \
  X(PQtransactionStatus) \
  X(PQunescapeBytea)

struct PqApi {
#define REREV_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  REREV_LIBPQ_FUNCTIONS(REREV_LIBPQ_MEMBER)
#undef REREV_LIBPQ_MEMBER
};

constexpr const char* kLibpqFile = "libpq.so.5";

Result<PqApi> loadPq() {
  return loadLibraryApi<PqApi>(kLibpqFile, "the PostgreSQL client library", [](SharedLibrary lib, PqApi& api) {
    Status bound = ok();
#define REREV_LIBPQ_BIND(name) \
  if (bound) bound = bindSymbol(lib, #name, api.name);
    REREV_LIBPQ_FUNCTIONS(REREV_LIBPQ_BIND)
#undef REREV_LIBPQ_BIND
    return bound;
  });
}

const Result<PqApi>& pqLibrary() {
  static const Result<PqApi> loaded = loadPq();
  return loaded;
}

// The loaded functions; only for code that runs after openPostgres succeeded.
const PqApi& pq() { return *pqLibrary(); }

std::string trimmedMessage(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string connectionMessage(PGconn* c) {
  std::string s = trimmedMessage(pq().PQerrorMessage(c));
  return s.empty() ? "connection failed" : s;
}

// "SEVERITY: message (SQLSTATE code)", the server's own words.
Error resultError(PGresult* res, PGconn* c) {
  const char* sev = pq().PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = pq().PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* msg = pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = pq().PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (msg == nullptr) {
    std::string m = trimmedMessage(pq().PQresultErrorMessage(res));
    return Error(m.empty() ? connectionMessage(c) : m);
  }
  std::string text;
  if (sev != nullptr) text += std::string(sev) + ": ";
  text += msg;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return Error(text);
}

std::string doubleText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  std::string s(buf, r.ptr);
  if (s == "inf") return "Infinity";
  if (s == "-inf") return "-Infinity";
  if (s == "nan" || s == "-nan") return "NaN";
  return s;
}

Value columnValue(PGresult* res, int row, int col) {
  if (pq().PQgetisnull(res, row, col)) return Value();
  const char* p = pq().PQgetvalue(res, row, col);
  size_t n = static_cast<size_t>(pq().PQgetlength(res, row, col));
  std::string_view text(p, n);
  switch (pq().PQftype(res, col)) {
    case kBoolOid:
      return Value(text == "t");
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
      if (auto i = parseInt(text)) return Value(*i);
      return Value(std::string(text));
    case kFloat4Oid:
    case kFloat8Oid:
      if (auto d = parseFloat(text)) return Value(*d);
      return Value(std::string(text));
    case kNumericOid:
      if (auto i = parseInt(text)) return Value(*i);
      if (auto d = parseFloat(text)) return Value(*d);
      return Value(std::string(text));
    case kByteaOid: {
      size_t len = 0;
      unsigned char* raw = pq().PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &len);
      if (raw == nullptr) return Value(std::string(text));
      Blob b{std::string(reinterpret_cast<const char*>(raw), len)};
      pq().PQfreemem(raw);
      return Value(std::move(b));
    }
    default:
      return Value(std::string(text));
  }
}

void ignoreNotice(void*, const char*) {}

// Waits until the socket is ready for `events`, the deadline passes or `slice` ends.
// Returns false on a poll failure.
bool waitSocket(int fd, short events, Clock::time_point until) {
  auto now = Clock::now();
  auto left = until > now ? std::chrono::duration_cast<milliseconds>(until - now) : milliseconds(0);
  left = std::min(left, kWaitSlice);
  pollfd pfd{fd, events, 0};
  int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
  return rc >= 0 || errno == EINTR;
}

Clock::time_point earliest(Clock::time_point a, std::optional<Clock::time_point> b) {
  return (b && *b < a) ? *b : a;
}

// What a database counts of its connections' work (see Database::statementCount and
// roundTripCount).
struct PgCounters {
  std::atomic<uint64_t>& statements;
  std::atomic<uint64_t>& roundTrips;
};

// A statement's parameters as libpq takes them: every non-blob value as text of unknown
// type, a blob as binary bytea.
struct PgParams {
  explicit PgParams(const Params& params)
      : storage(params.size()),
        values(params.size(), nullptr),
        lengths(params.size(), 0),
        formats(params.size(), 0),
        types(params.size(), 0) {
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      switch (v.type()) {
        case Value::Type::kNull:
          continue;
        case Value::Type::kInt:
          storage[i] = std::to_string(v.asInt());
          break;
        case Value::Type::kDouble:
          storage[i] = doubleText(v.asDouble());
          break;
        case Value::Type::kText:
          storage[i] = v.asText();
          break;
        case Value::Type::kBlob:
          storage[i] = v.asBlob().bytes;
          formats[i] = 1;
          types[i] = kByteaOid;
          hasBlob = true;
          break;
        case Value::Type::kBool:
          storage[i] = v.asBool() ? "true" : "false";
          break;
      }
      values[i] = storage[i].data();
      lengths[i] = static_cast<int>(storage[i].size());
    }
  }
  int count() const { return static_cast<int>(values.size()); }

  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
  bool hasBlob = false;
};

// A statement is prepared on a connection the second time that connection runs it, so
// that the server parses and plans it once rather than at every run; one that runs once
// (a statement with its values written in) costs what it did. Bounded per connection.
constexpr size_t kMaxPreparedStatements = 256;
constexpr size_t kMaxCountedStatements = 1024;

// One connection, with the statements run on it under a context.
class PgConnection {
 public:
  PgConnection(PGconn* c, PgCounters counters) : c_(c), counters_(counters) {
    pq().PQsetNoticeProcessor(c_, ignoreNotice, nullptr);
  }
  ~PgConnection() { pq().PQfinish(c_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Good for another caller: connected, outside any transaction, nothing pending.
  bool reusable() const {
    return !broken_ && pq().PQstatus(c_) == CONNECTION_OK && pq().PQtransactionStatus(c_) == PQTRANS_IDLE;
  }

  // A server that ended an idle connection has left its FATAL notice and an EOF on the
  // socket. Nothing else arrives unasked on our connections (no LISTEN), so anything
  // readable while idle means the connection is no longer fit for use.
  bool stillAlive() {
    if (pq().PQstatus(c_) != CONNECTION_OK) return false;
    pollfd pfd{pq().PQsocket(c_), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 0;
  }

  // Runs one statement with parameters (extended protocol) or, with `script`, a text of
  // several statements (simple protocol). Rows of the last result set go to `rows`.
  Status run(const Context& ctx, std::string_view sql, const Params& params, bool script, Rows* rows,
             ExecResult* er, std::string* commandStatus = nullptr) {
    REREV_RETURN_IF_ERROR(ctx.check());
    if (broken_) return fail("the connection was given up after an earlier failure");
    counters_.statements.fetch_add(1, std::memory_order_relaxed);
    std::string text(sql);
    if (script) {
      if (pq().PQsendQuery(c_, text.c_str()) == 0) return sendFailed();
      return exchange(ctx, rows, er, commandStatus);
    }
    const PgParams p(params);
    const std::string* name = nullptr;
    if (!p.hasBlob) {
      // The parameters' types are fixed when a statement is prepared; those of a blob
      // are the only ones not left to the server, so statements with blobs are not.
      REREV_ASSIGN_OR_RETURN(name, preparedName(ctx, text, p));
    }
    if (!sendStatement(text, name, p)) return sendFailed();
    return exchange(ctx, rows, er, commandStatus);
  }

  // Sends every statement, then one sync, and reads their answers: one round trip.
  // Outside a transaction the statements share the implicit one that ends at the sync,
  // and after a failure the server skips the rest of them.
  Status runAll(const Context& ctx, const std::vector<Statement>& statements, std::vector<Rows>& out) {
    REREV_RETURN_IF_ERROR(ctx.check());
    if (broken_) return fail("the connection was given up after an earlier failure");
    if (pq().PQenterPipelineMode(c_) == 0) return sendFailed();
    // The answers expected, in order: a statement's preparation (nullopt) or the
    // statement itself (its index). Names prepared here are kept once all succeeded.
    std::vector<std::optional<size_t>> expected;
    std::vector<std::pair<std::string, std::string>> fresh;
    for (size_t i = 0; i < statements.size(); ++i) {
      counters_.statements.fetch_add(1, std::memory_order_relaxed);
      const std::string text(statements[i].sql);
      const PgParams p(statements[i].params);
      const std::string* name = nullptr;
      if (!p.hasBlob) {
        if (auto it = prepared_.find(text); it != prepared_.end()) {
          name = &it->second;
        } else if (wantsPreparing(text)) {
          name = &fresh.emplace_back(text, newName()).second;
          if (!sendPrepare(*name, text, p)) return sendFailed();
          expected.emplace_back(std::nullopt);
        }
      }
      if (!sendStatement(text, name, p)) return sendFailed();
      expected.emplace_back(i);
    }
    if (pq().PQpipelineSync(c_) == 0) return sendFailed();
    counters_.roundTrips.fetch_add(1, std::memory_order_relaxed);
    REREV_RETURN_IF_ERROR(flushStatement(ctx));
    out.assign(statements.size(), Rows{});
    std::optional<Error> failure;
    for (const std::optional<size_t>& answer : expected) {
      REREV_RETURN_IF_ERROR(awaitResults(ctx));
      Status st = collect(answer ? &out[*answer] : nullptr, nullptr, nullptr);
      if (!st && !failure) failure = st.error();
      if (broken_) return fail(*failure);
    }
    // The sync's own answer ends the pipeline.
    REREV_RETURN_IF_ERROR(awaitResults(ctx));
    PGresult* sync = pq().PQgetResult(c_);
    const bool synced = sync != nullptr && pq().PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync != nullptr) pq().PQclear(sync);
    if (!synced || pq().PQexitPipelineMode(c_) == 0) {
      broken_ = true;
      return fail(failure ? *failure : Error(connectionMessage(c_)));
    }
    if (failure) return fail(*failure);
    for (auto& [text, name] : fresh) prepared_.emplace(std::move(text), std::move(name));
    return ok();
  }

  PGconn* raw() const { return c_; }

 private:
  Status sendFailed() {
    broken_ = true;
    return fail(connectionMessage(c_));
  }

  // Queues one statement in libpq, by the name it is prepared under when it has one, else
  // by its text; false when libpq refused it.
  bool sendStatement(const std::string& sql, const std::string* name, const PgParams& p) {
    const int sent = name != nullptr
                         ? pq().PQsendQueryPrepared(c_, name->c_str(), p.count(), p.values.data(), p.lengths.data(),
                                                    p.formats.data(), 0)
                         : pq().PQsendQueryParams(c_, sql.c_str(), p.count(), p.types.data(), p.values.data(),
                                                  p.lengths.data(), p.formats.data(), 0);
    return sent != 0;
  }
  bool sendPrepare(const std::string& name, const std::string& sql, const PgParams& p) {
    return pq().PQsendPrepare(c_, name.c_str(), sql.c_str(), p.count(), p.types.data()) != 0;
  }

  // Sends what libpq holds and reads the whole answer, within the context.
  Status exchange(const Context& ctx, Rows* rows, ExecResult* er, std::string* commandStatus) {
    counters_.roundTrips.fetch_add(1, std::memory_order_relaxed);
    REREV_RETURN_IF_ERROR(flushStatement(ctx));
    REREV_RETURN_IF_ERROR(awaitResults(ctx));
    return collect(rows, er, commandStatus);
  }

  // The name `sql` is prepared under on this connection: nullptr while it has run fewer
  // than twice here (or the connection holds its bound of prepared statements), else
  // prepared now if it was not yet. A failed preparation is the statement's failure,
  // the server's words being those of the statement's own parse.
  Result<const std::string*> preparedName(const Context& ctx, const std::string& sql, const PgParams& p) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return &it->second;
    if (!wantsPreparing(sql)) return nullptr;
    std::string name = newName();
    if (!sendPrepare(name, sql, p)) return std::unexpected(sendFailed().error());
    REREV_RETURN_IF_ERROR(exchange(ctx, nullptr, nullptr, nullptr));
    return &prepared_.emplace(sql, std::move(name)).first->second;
  }

  // Whether a statement not yet prepared is to be prepared now: at its second run.
  bool wantsPreparing(const std::string& sql) {
    if (prepared_.size() >= kMaxPreparedStatements) return false;
    if (uses_.size() >= kMaxCountedStatements) uses_.clear();
    if (++uses_[sql] < 2) return false;
    uses_.erase(sql);
    return true;
  }

  std::string newName() { return "rerev_" + std::to_string(++named_); }

  // The connection is non-blocking, so a statement the server does not take at once
  // waits in libpq's buffer: sends the rest as the socket takes it, within the context.
  Status flushStatement(const Context& ctx) {
    int fd = pq().PQsocket(c_);
    while (true) {
      int left = pq().PQflush(c_);
      if (left == 0) return ok();
      if (left < 0) {
        broken_ = true;
        return fail(connectionMessage(c_));
      }
      if (auto e = ctx.err()) {
        giveUp();
        return fail(*e);
      }
      auto until = earliest(Clock::now() + kWaitSlice, ctx.deadline());
      if (!waitSocket(fd, POLLIN | POLLOUT, until)) {
        broken_ = true;
        return fail(std::string("poll: ") + std::strerror(errno));
      }
      // What the server says meanwhile (an error, a notice) is read, so that neither
      // side waits for the other to read.
      if (pq().PQconsumeInput(c_) == 0) {
        broken_ = true;
        return fail(connectionMessage(c_));
      }
    }
  }

  // Waits until the whole answer has arrived; when the context ends first, gives up
  // the connection and gives the context's error.
  Status awaitResults(const Context& ctx) {
    int fd = pq().PQsocket(c_);
    while (true) {
      if (pq().PQconsumeInput(c_) == 0) {
        broken_ = true;
        return fail(connectionMessage(c_));
      }
      if (!pq().PQisBusy(c_)) return ok();
      if (auto e = ctx.err()) {
        giveUp();
        return fail(*e);
      }
      auto until = earliest(Clock::now() + kWaitSlice, ctx.deadline());
      if (!waitSocket(fd, POLLIN, until)) {
        broken_ = true;
        return fail(std::string("poll: ") + std::strerror(errno));
      }
    }
  }

  // A statement cut short by its context leaves the connection mid-answer: it is never
  // used again, and closing it ends the statement's transaction on the server. No cancel
  // request is sent, since libpq's waits for the server without a bound.
  void giveUp() { broken_ = true; }

  Status collect(Rows* rows, ExecResult* er, std::string* commandStatus) {
    std::optional<Error> failure;
    while (PGresult* res = pq().PQgetResult(c_)) {
      std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, pq().PQclear);
      switch (pq().PQresultStatus(res)) {
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE:
          if (rows != nullptr && !failure) readRows(res, *rows);
          break;
        case PGRES_COMMAND_OK:
          if (er != nullptr && !failure) {
            const char* n = pq().PQcmdTuples(res);
            er->rowsAffected = (n != nullptr && *n != '\0') ? parseInt(n).value_or(0) : 0;
          }
          if (commandStatus != nullptr && !failure) *commandStatus = pq().PQcmdStatus(res);
          break;
        case PGRES_EMPTY_QUERY:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          broken_ = true;
          if (!failure) failure = Error("COPY statements are not supported");
          return fail(*failure);
        default:
          if (!failure) failure = resultError(res, c_);
          break;
      }
    }
    if (pq().PQstatus(c_) != CONNECTION_OK) broken_ = true;
    if (failure) return fail(*failure);
    if (rows != nullptr && !rows->columns) rows->columns = std::make_shared<std::vector<std::string>>();
    return ok();
  }

  static void readRows(PGresult* res, Rows& rows) {
    auto columns = std::make_shared<std::vector<std::string>>();
    int nf = pq().PQnfields(res);
    for (int i = 0; i < nf; ++i) columns->emplace_back(pq().PQfname(res, i));
    rows.columns = columns;
    rows.rows.clear();
    int nt = pq().PQntuples(res);
    rows.rows.reserve(static_cast<size_t>(nt));
    for (int r = 0; r < nt; ++r) {
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(nf));
      for (int c = 0; c < nf; ++c) values.push_back(columnValue(res, r, c));
      rows.rows.emplace_back(columns, std::move(values));
    }
  }

  PGconn* c_;
  PgCounters counters_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // statement text to its name
  std::unordered_map<std::string, int> uses_;              // runs of statements not yet prepared
  uint64_t named_ = 0;                                     // names given so far
};

// Connects within the context and the connection time-out.
Result<std::unique_ptr<PgConnection>> connect(const Context& ctx, const std::string& dsn, PgCounters counters) {
  REREV_RETURN_IF_ERROR(ctx.check());
  // The connection time-out is what is left of the context, in whole seconds (libpq
  // takes no fewer than 2), up to the default.
  int connectSeconds = kDefaultConnectTimeoutSeconds;
  if (auto left = ctx.remaining()) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    connectSeconds = static_cast<int>(std::clamp<int64_t>(seconds, 2, kDefaultConnectTimeoutSeconds));
  }
  const std::string connectTimeout = std::to_string(connectSeconds);
  // Keywords are applied in order, so options written in the URL override the defaults
  // placed before "dbname".
  const char* keys[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                        "client_encoding",     "dbname",           nullptr};
  const char* values[] = {connectTimeout.c_str(),
                          "1",
                          kKeepaliveIdleSeconds,
                          kKeepaliveIntervalSeconds,
                          kKeepaliveCount,
                          kTcpUserTimeoutMs,
                          "UTF8",
                          dsn.c_str(),
                          nullptr};
  PGconn* c = pq().PQconnectStartParams(keys, values, 1);
  if (c == nullptr) return fail("out of memory");
  auto conn = std::make_unique<PgConnection>(c, counters);
  if (pq().PQstatus(c) == CONNECTION_BAD) return fail(connectionMessage(c));

  int timeoutSeconds = 0;
  if (PQconninfoOption* opts = pq().PQconninfo(c)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
        timeoutSeconds = static_cast<int>(parseInt(trimSpace(o->val)).value_or(0));
      }
    }
    pq().PQconninfoFree(opts);
  }
  auto limit = Clock::time_point::max();
  if (timeoutSeconds > 0) limit = Clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 2));

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (true) {
    if (st == PGRES_POLLING_OK) {
      if (pq().PQsetnonblocking(c, 1) != 0) return fail(connectionMessage(c));
      return conn;
    }
    if (st == PGRES_POLLING_FAILED) return fail(connectionMessage(c));
    if (auto e = ctx.err()) return fail(Error::wrapping("failed to connect to database: " + e->text(), *e, e->kind()));
    auto now = Clock::now();
    if (now >= limit) return fail("failed to connect to database: timeout expired");
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    auto until = earliest(std::min(limit, now + kWaitSlice), ctx.deadline());
    pollfd pfd{pq().PQsocket(c), events, 0};
    auto left = until > now ? std::chrono::duration_cast<milliseconds>(until - now) : milliseconds(0);
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    if (rc > 0) st = pq().PQconnectPoll(c);
  }
}

class PostgresDatabase;

class PgTx final : public Tx {
 public:
  PgTx(PostgresDatabase* db, std::unique_ptr<PgConnection> conn, Context ctx)
      : db_(db), conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  ~PgTx() override {
    if (conn_) ignoreFailure(rollback());
  }

  Dialect dialect() const override { return Dialect::kPostgres; }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Params& params) override {
    if (!conn_) return fail(kTxDone);
    ExecResult er;
    REREV_RETURN_IF_ERROR(conn_->run(ctx, sql, params, false, nullptr, &er));
    return er;
  }
  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override {
    if (!conn_) return fail(kTxDone);
    Rows rows;
    REREV_RETURN_IF_ERROR(conn_->run(ctx, sql, params, false, &rows, nullptr));
    return rows;
  }
  Result<std::vector<Rows>> queryAll(const Context& ctx, const std::vector<Statement>& statements) override {
    if (!conn_) return fail(kTxDone);
    std::vector<Rows> out;
    REREV_RETURN_IF_ERROR(conn_->runAll(ctx, statements, out));
    return out;
  }
  Status execScript(const Context& ctx, std::string_view script) override {
    if (!conn_) return fail(kTxDone);
    return conn_->run(ctx, script, {}, true, nullptr, nullptr);
  }
  Status commit() override;
  Status rollback() override;

 private:
  void giveBack();
  PostgresDatabase* db_;
  std::unique_ptr<PgConnection> conn_;  // null once finished
  Context ctx_;
};

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(std::string dsn) : dsn_(std::move(dsn)) {}
  ~PostgresDatabase() override { close(); }

  Dialect dialect() const override { return Dialect::kPostgres; }

  uint64_t roundTripCount() const override { return roundTrips_.load(std::memory_order_relaxed); }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const Params& params) override {
    REREV_ASSIGN_OR_RETURN(auto conn, acquire(ctx));
    ExecResult er;
    auto st = (conn)->run(ctx, sql, params, false, nullptr, &er);
    release(std::move(conn));
    if (!st) return std::unexpected(st.error());
    return er;
  }

  Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) override {
    REREV_ASSIGN_OR_RETURN(auto conn, acquire(ctx));
    Rows rows;
    auto st = (conn)->run(ctx, sql, params, false, &rows, nullptr);
    release(std::move(conn));
    if (!st) return std::unexpected(st.error());
    return rows;
  }

  Result<std::vector<Rows>> queryAll(const Context& ctx, const std::vector<Statement>& statements) override {
    REREV_ASSIGN_OR_RETURN(auto conn, acquire(ctx));
    std::vector<Rows> out;
    auto st = (conn)->runAll(ctx, statements, out);
    release(std::move(conn));
    if (!st) return std::unexpected(st.error());
    return out;
  }

  Status execScript(const Context& ctx, std::string_view script) override {
    REREV_ASSIGN_OR_RETURN(auto conn, acquire(ctx));
    auto st = (conn)->run(ctx, script, {}, true, nullptr, nullptr);
    release(std::move(conn));
    return st;
  }

  Status ping(const Context& ctx) override {
    REREV_ASSIGN_OR_RETURN(auto conn, acquire(ctx));
    auto st = (conn)->run(ctx, ";", {}, true, nullptr, nullptr);
    release(std::move(conn));
    return st;
  }

  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    REREV_ASSIGN_OR_RETURN(auto conn, acquire(ctx));
    if (auto st = (conn)->run(ctx, "BEGIN", {}, false, nullptr, nullptr); !st) {
      release(std::move(conn));
      return std::unexpected(st.error());
    }
    return std::unique_ptr<Tx>(new PgTx(this, std::move(conn), ctx));
  }

  void close() override EXCLUDES(mu_) {
    std::vector<std::unique_ptr<PgConnection>> idle;
    {
      MutexLock lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
      cv_.notifyAll();
    }
  }

  // Takes an idle connection, or opens one while fewer than kMaxOpen exist, or waits
  // for one to come back; all within the context.
  Result<std::unique_ptr<PgConnection>> acquire(const Context& ctx) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (true) {
      if (closed_) return fail(kClosed);
      REREV_RETURN_IF_ERROR(ctx.check());
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (conn->stillAlive()) return conn;
        conn.reset();  // broken while idle: replace it
        lock.lock();
        --open_;
        continue;
      }
      if (open_ < kMaxOpen) {
        ++open_;
        lock.unlock();
        auto conn = connect(ctx, dsn_, PgCounters{statementCounter(), roundTrips_});
        if (!conn) {
          lock.lock();
          --open_;
          cv_.notifyOne();
        }
        return conn;
      }
      auto until = earliest(Clock::now() + kWaitSlice, ctx.deadline());
      cv_.waitUntil(mu_, until);
    }
  }

  void release(std::unique_ptr<PgConnection> conn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!closed_ && conn->reusable() && static_cast<int>(idle_.size()) < kMaxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    cv_.notifyOne();
  }

 private:
  std::string dsn_;
  std::atomic<uint64_t> roundTrips_{0};
  Mutex mu_;
  CondVar cv_;  // a connection came back, or a slot to open one is free
  std::vector<std::unique_ptr<PgConnection>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

void PgTx::giveBack() {
  db_->release(std::move(conn_));
  conn_.reset();
}

Status PgTx::commit() {
  if (!conn_) return fail(kTxDone);
  if (auto e = ctx_.err()) {
    ignoreFailure(rollback());
    return fail(*e);
  }
  std::string status;
  auto st = conn_->run(ctx_, "COMMIT", {}, false, nullptr, nullptr, &status);
  if (st && status == "ROLLBACK") st = fail("commit unexpectedly resulted in rollback");
  if (!st && pq().PQtransactionStatus(conn_->raw()) != PQTRANS_IDLE) {
    Context bounded = Context::withTimeout(ctx_, kRollbackGrace);
    ignoreFailure(conn_->run(bounded, "ROLLBACK", {}, false, nullptr, nullptr));
  }
  giveBack();
  return st;
}

Status PgTx::rollback() {
  if (!conn_) return fail(kTxDone);
  // A rollback runs within the caller's context and a grace, so that a dead server
  // cannot hold the caller. Once that context has ended nothing is sent: the connection,
  // not idle, is closed, and the server rolls back a transaction whose client left.
  Context bounded = Context::withTimeout(ctx_, kRollbackGrace);
  auto st = conn_->run(bounded, "ROLLBACK", {}, false, nullptr, nullptr);
  giveBack();
  return st;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::openPostgres(std::string_view dsn) {
  const Result<PqApi>& library = pqLibrary();
  if (!library) return std::unexpected(library.error());
  std::string text(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? trimmedMessage(err) : "invalid connection string";
    if (err != nullptr) pq().PQfreemem(err);
    return fail(msg);
  }
  pq().PQconninfoFree(opts);
  return std::unique_ptr<Database>(new PostgresDatabase(std::move(text)));
}

}  // namespace rerev::db
