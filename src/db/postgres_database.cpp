// The PostgreSQL engine: a pool of libpq connections driven asynchronously, so that
// the caller's context can end a connection attempt or a running statement.
//
// Nothing here waits on the server past the caller's deadline: connections are made,
// statements sent and answers awaited without blocking, and a statement whose context
// ends gives up its connection (a cancel request would open a connection of its own and
// wait for the server without a bound, which a hung host never ends). What commits
// without a further word from us (statements outside a transaction) carries the call's
// time left to the server, which ends it there, so that a call answered as failed has
// written nothing (see kServerMargin).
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

#include "common/digest.h"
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
constexpr milliseconds kTcpUserTimeout{15000};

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

// Statements sent outside a transaction commit on their own once the server has run
// them, whether or not anyone still reads the answer. So that a call answered as past
// its deadline has written nothing, the server is told to end them itself before the
// deadline: each statement ends at the time the call has left, less a margin for the
// answer's way back, and when several go together the last one fails if the server has
// spent that time on them altogether, so that their commit never comes later.
constexpr milliseconds kServerMargin{250};
constexpr const char* kBoundStatement = "SELECT pg_catalog.set_config('statement_timeout', $1, true)";
constexpr const char* kGuardStatement =
    "SELECT CAST(CASE WHEN pg_catalog.clock_timestamp() <= pg_catalog.now() + CAST($1 AS integer) * "
    "interval '1 millisecond' THEN '0' ELSE 'past the deadline' END AS integer)";

// SQLSTATEs that decide how a failure is answered.
constexpr std::string_view kQueryCanceled = "57014";        // the server's own time limit ended it
constexpr std::string_view kGuardFailed = "22P02";          // the guard found the time spent
constexpr std::string_view kPlanChanged = "0A000";          // "cached plan must not change result type"
constexpr std::string_view kUnknownStatement = "26000";     // no prepared statement of the name
constexpr std::string_view kStatementExists = "42P05";      // a prepared statement of the name exists

// What the connections of one database share.
struct PgShared {
  std::atomic<uint64_t>& statements;  // see Database::statementCount
  std::atomic<uint64_t>& roundTrips;  // see Database::roundTripCount
  // Raised when the server calls a prepared statement stale after a schema change:
  // every connection then prepares its statements again, under new names.
  std::atomic<uint64_t>& planGeneration;
  bool prepare;  // false: every statement is sent by its text (for transaction poolers)
};

// A statement's name on the server is a digest of its text (and of the plan generation):
// connections that a pooler hands from one client to another hold only statements of
// the same text under the same name, so no statement ever runs in another's place.
std::string statementName(const std::string& sql, uint64_t generation) {
  return "rerev_" + sha1Hex(sql) + "_" + std::to_string(generation);
}

// Whether a statement only begins or ends a transaction: these carry no time limit.
bool controlsTransaction(std::string_view sql) {
  std::string word;
  for (char ch : sql) {
    if (ch == ' ' || ch == ';' || ch == '\n' || ch == '\t') {
      if (!word.empty()) break;
      continue;
    }
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return word == "BEGIN" || word == "START" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
         word == "SAVEPOINT" || word == "RELEASE" || word == "ABORT";
}

bool commitsTransaction(std::string_view sql) {
  std::string word;
  for (char ch : trimSpace(sql)) {
    if (ch == ' ' || ch == ';') break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  return word == "COMMIT" || word == "END";
}

// The answer to a statement sent at its deadline that did not come: the statement may
// have committed on the server all the same.
Error outcomeUnknown() {
  return Error(std::string(Context::deadlineError().text()) + ", and whether the database wrote it is not known",
               ErrorKind::kDeadlineExceeded);
}

// One statement of a pipeline and where its answer goes.
struct PgStep {
  std::string text;
  const Params* params;
  Rows* rows = nullptr;
  ExecResult* er = nullptr;
  std::string* commandStatus = nullptr;
};

// One connection, with the statements run on it under a context.
class PgConnection {
 public:
  PgConnection(PGconn* c, PgShared shared) : c_(c), shared_(shared) {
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
    if (script) {
      shared_.statements.fetch_add(1, std::memory_order_relaxed);
      shared_.roundTrips.fetch_add(1, std::memory_order_relaxed);
      std::string text(sql);
      if (pq().PQsendQuery(c_, text.c_str()) == 0) return sendFailed();
      REREV_RETURN_IF_ERROR(flushStatement(ctx, false));
      REREV_RETURN_IF_ERROR(awaitResults(ctx, false));
      return collect(rows, er, commandStatus, nullptr);
    }
    std::vector<PgStep> steps(1);
    steps[0] = PgStep{std::string(sql), &params, rows, er, commandStatus};
    return pipeline(ctx, steps);
  }

  // Sends every statement, then one sync, and reads their answers: one round trip.
  // Outside a transaction the statements share the implicit one that ends at the sync,
  // and after a failure the server skips the rest of them.
  Status runAll(const Context& ctx, const std::vector<Statement>& statements, std::vector<Rows>& out) {
    REREV_RETURN_IF_ERROR(ctx.check());
    if (broken_) return fail("the connection was given up after an earlier failure");
    out.assign(statements.size(), Rows{});
    std::vector<PgStep> steps;
    steps.reserve(statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
      steps.push_back(PgStep{std::string(statements[i].sql), &statements[i].params, &out[i]});
    }
    return pipeline(ctx, steps);
  }

  PGconn* raw() const { return c_; }

 private:
  // A prepared statement's name on this connection and the plan generation it has.
  struct Prepared {
    std::string name;
    uint64_t generation = 0;
  };
  enum class AnswerOf { kBound, kPrepare, kStatement, kGuard };
  struct Expected {
    AnswerOf of;
    size_t step = 0;
    std::string_view text;     // the statement's text
    bool byKnownName = false;  // run by a name prepared in an earlier round trip
    std::string name;          // the name prepared or run by, if any
  };

  // The steps in one pipeline. A failure that only says that the server has forgotten
  // or outdated a statement prepared here, or holds one of its name already (a pooler's
  // server connection that another client prepared on), is sent once more by the
  // statements' texts, when no transaction was open so that nothing of the first try
  // is left; what was forgotten or outdated is prepared again at its next run.
  Status pipeline(const Context& ctx, const std::vector<PgStep>& steps) {
    shared_.statements.fetch_add(steps.size(), std::memory_order_relaxed);
    bool again = false;
    Status st = attemptPipeline(ctx, steps, false, again);
    if (st || !again) return st;
    return attemptPipeline(ctx, steps, true, again);
  }

  Status attemptPipeline(const Context& ctx, const std::vector<PgStep>& steps, bool byText, bool& again) {
    REREV_RETURN_IF_ERROR(ctx.check());
    const bool idle = pq().PQtransactionStatus(c_) == PQTRANS_IDLE;
    const bool control = steps.size() == 1 && controlsTransaction(steps[0].text);
    // Whether the server commits what it runs of these steps without asking again.
    const bool commits = (idle && !control) || (steps.size() == 1 && commitsTransaction(steps[0].text));
    std::optional<std::string> bound;
    if (idle && !control) {
      REREV_ASSIGN_OR_RETURN(bound, serverBound(ctx));
    }

    if (pq().PQenterPipelineMode(c_) == 0) return sendFailed();
    const uint64_t generation = shared_.planGeneration.load(std::memory_order_acquire);
    std::vector<Expected> expected;
    const Params boundParams = bound ? Params{*bound} : Params{};
    auto send = [&](const std::string& text, const Params& params, AnswerOf of, size_t step) -> bool {
      const PgParams p(params);
      Expected e{of, step, text, false, {}};
      // The parameters' types are fixed when a statement is prepared; those of a blob
      // are the only ones not left to the server, so statements with blobs are not.
      if (!p.hasBlob && shared_.prepare && !byText) {
        auto it = prepared_.find(text);
        if (it != prepared_.end() && it->second.generation == generation) {
          e.name = it->second.name;
          e.byKnownName = true;
        } else if (it != prepared_.end() || wantsPreparing(text)) {
          e.name = statementName(text, generation);
          if (!sendPrepare(e.name, text, p)) return false;
          expected.push_back(Expected{AnswerOf::kPrepare, step, text, false, e.name});
        }
      }
      if (!sendStatement(text, e.name.empty() ? nullptr : &e.name, p)) return false;
      expected.push_back(std::move(e));
      return true;
    };
    const std::string boundText = bound ? kBoundStatement : "";
    const std::string guardText = bound && steps.size() > 1 ? kGuardStatement : "";
    if (bound && !send(boundText, boundParams, AnswerOf::kBound, 0)) return sendFailed();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!send(steps[i].text, *steps[i].params, AnswerOf::kStatement, i)) return sendFailed();
    }
    if (!guardText.empty() && !send(guardText, boundParams, AnswerOf::kGuard, 0)) return sendFailed();
    if (pq().PQpipelineSync(c_) == 0) return sendFailed();
    shared_.roundTrips.fetch_add(1, std::memory_order_relaxed);
    REREV_RETURN_IF_ERROR(flushStatement(ctx, commits));

    std::optional<Error> failure;
    std::string failedState;
    const Expected* failedAt = nullptr;
    for (const Expected& e : expected) {
      REREV_RETURN_IF_ERROR(awaitResults(ctx, commits));
      const PgStep* step = e.of == AnswerOf::kStatement ? &steps[e.step] : nullptr;
      std::string state;
      Status st = failure ? collect(nullptr, nullptr, nullptr, nullptr)
                          : collect(step ? step->rows : nullptr, step ? step->er : nullptr,
                                    step ? step->commandStatus : nullptr, &state);
      if (!st && !failure) {
        failure = st.error();
        failedState = std::move(state);
        failedAt = &e;
      }
      if (broken_) return fail(failure ? *failure : Error(connectionMessage(c_)));
    }
    // The sync's own answer ends the pipeline.
    REREV_RETURN_IF_ERROR(awaitResults(ctx, commits));
    PGresult* sync = pq().PQgetResult(c_);
    const bool synced = sync != nullptr && pq().PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync != nullptr) pq().PQclear(sync);
    if (!synced || pq().PQexitPipelineMode(c_) == 0) {
      broken_ = true;
      return fail(failure ? *failure : Error(connectionMessage(c_)));
    }
    // Names prepared here are kept once their preparation succeeded.
    for (const Expected& e : expected) {
      if (e.of != AnswerOf::kPrepare) continue;
      if (failure && &e >= failedAt) break;
      prepared_.insert_or_assign(std::string(e.text), Prepared{e.name, generation});
    }
    if (!failure) return ok();

    const std::string text(failedAt->text);
    if (bound && ((failedAt->of == AnswerOf::kGuard && failedState == kGuardFailed) || failedState == kQueryCanceled)) {
      return fail(Context::deadlineError());  // the server ended them: nothing was written
    }
    if (failedAt->of == AnswerOf::kPrepare && failedState == kStatementExists) {
      // Names are digests of their text: the statement the server holds is this one.
      prepared_[text] = Prepared{failedAt->name, generation};
      again = idle;
    } else if (failedAt->byKnownName && (failedState == kUnknownStatement || failedState == kPlanChanged)) {
      if (failedState == kPlanChanged) {
        uint64_t seen = generation;
        shared_.planGeneration.compare_exchange_strong(seen, generation + 1, std::memory_order_acq_rel);
      } else {
        prepared_.erase(text);
      }
      again = idle;
    }
    return fail(*failure);
  }

  // The time the server may spend, as the value of its statement time limit; none
  // without a deadline, and a failure when no time is left.
  static Result<std::optional<std::string>> serverBound(const Context& ctx) {
    auto left = ctx.remaining();
    if (!left) return std::optional<std::string>();
    const int64_t ms = std::chrono::duration_cast<milliseconds>(*left).count();
    const int64_t margin = std::min<int64_t>(kServerMargin.count(), ms / 4);
    if (ms - margin < 1) return fail(Context::deadlineError());
    return std::optional<std::string>(std::to_string(ms - margin));
  }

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

  // Whether a statement not yet prepared is to be prepared now: at its second run.
  bool wantsPreparing(const std::string& sql) {
    if (prepared_.size() >= kMaxPreparedStatements) return false;
    if (uses_.size() >= kMaxCountedStatements) uses_.clear();
    if (++uses_[sql] < 2) return false;
    uses_.erase(sql);
    return true;
  }

  // The connection is non-blocking, so a statement the server does not take at once
  // waits in libpq's buffer: sends the rest as the socket takes it, within the context.
  Status flushStatement(const Context& ctx, bool commits) {
    int fd = pq().PQsocket(c_);
    while (true) {
      int left = pq().PQflush(c_);
      if (left == 0) return ok();
      if (left < 0) {
        broken_ = true;
        return fail(connectionMessage(c_));
      }
      if (auto e = ctx.err()) return giveUp(*e, commits);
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
  Status awaitResults(const Context& ctx, bool commits) {
    int fd = pq().PQsocket(c_);
    while (true) {
      if (pq().PQconsumeInput(c_) == 0) {
        broken_ = true;
        return fail(connectionMessage(c_));
      }
      if (!pq().PQisBusy(c_)) return ok();
      if (auto e = ctx.err()) return giveUp(*e, commits);
      auto until = earliest(Clock::now() + kWaitSlice, ctx.deadline());
      if (!waitSocket(fd, POLLIN, until)) {
        broken_ = true;
        return fail(std::string("poll: ") + std::strerror(errno));
      }
    }
  }

  // A statement cut short by its context leaves the connection mid-answer: it is never
  // used again, and closing it ends an open transaction on the server. No cancel
  // request is sent, since libpq's waits for the server without a bound; statements
  // that commit by themselves carry the server's own time limit instead (see
  // kServerMargin), and when even that answer did not come, the error says that they
  // may have been written.
  Status giveUp(const Error& e, bool commits) {
    broken_ = true;
    if (commits && e.is(ErrorKind::kDeadlineExceeded)) return fail(outcomeUnknown());
    return fail(e);
  }

  // Reads every result of the statement in hand; `sqlstate` gets the failure's code.
  Status collect(Rows* rows, ExecResult* er, std::string* commandStatus, std::string* sqlstate) {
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
          if (!failure) {
            failure = resultError(res, c_);
            const char* code = pq().PQresultErrorField(res, PG_DIAG_SQLSTATE);
            if (sqlstate != nullptr && code != nullptr) *sqlstate = code;
          }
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
  PgShared shared_;
  bool broken_ = false;
  std::unordered_map<std::string, Prepared> prepared_;     // statement text to its name
  std::unordered_map<std::string, int> uses_;              // runs of statements not yet prepared
};

// Connects within the context and the connection time-out.
Result<std::unique_ptr<PgConnection>> connect(const Context& ctx, const std::string& dsn, PgShared shared) {
  REREV_RETURN_IF_ERROR(ctx.check());
  // The connection time-out is what is left of the context, in whole seconds (libpq
  // takes no fewer than 2), up to the default.
  int connectSeconds = kDefaultConnectTimeoutSeconds;
  if (auto left = ctx.remaining()) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    connectSeconds = static_cast<int>(std::clamp<int64_t>(seconds, 2, kDefaultConnectTimeoutSeconds));
  }
  const std::string connectTimeout = std::to_string(connectSeconds);
  const std::string tcpUserTimeoutMs = std::to_string(kTcpUserTimeout.count());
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
                          tcpUserTimeoutMs.c_str(),
                          "UTF8",
                          dsn.c_str(),
                          nullptr};
  PGconn* c = pq().PQconnectStartParams(keys, values, 1);
  if (c == nullptr) return fail("out of memory");
  auto conn = std::make_unique<PgConnection>(c, shared);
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
  PostgresDatabase(std::string dsn, bool prepare) : dsn_(std::move(dsn)), prepare_(prepare) {}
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
        auto conn = connect(ctx, dsn_, PgShared{statementCounter(), roundTrips_, planGeneration_, prepare_});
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
  const bool prepare_;
  std::atomic<uint64_t> roundTrips_{0};
  std::atomic<uint64_t> planGeneration_{0};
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

// The URL option of ours, taken out of a "postgres://" URL before libpq reads it:
// "prepare=off" sends every statement by its text, never as a prepared statement, for a
// pooler that hands one server connection to several clients in turn (a transaction
// pooler holds no statement a client prepared in an earlier transaction); "prepare=on"
// is the default.
constexpr std::string_view kPrepareOption = "prepare";

Result<bool> takePrepareOption(std::string& url) {
  if (!hasPrefix(url, "postgres://") && !hasPrefix(url, "postgresql://")) return true;
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return true;
  const size_t end = std::min(url.find('#', mark), url.size());
  bool prepare = true;
  std::string kept;
  for (const std::string& piece : split(std::string_view(url).substr(mark + 1, end - mark - 1), "&")) {
    const std::string_view part = piece;
    const size_t eq = part.find('=');
    if (part.substr(0, eq) != kPrepareOption) {
      if (!part.empty()) kept += (kept.empty() ? "" : "&") + std::string(part);
      continue;
    }
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (value == "off") {
      prepare = false;
    } else if (value == "on") {
      prepare = true;
    } else {
      return fail("the database URL option prepare takes \"on\" or \"off\", not " + quote(value));
    }
  }
  url = url.substr(0, mark) + (kept.empty() ? "" : "?" + kept) + url.substr(end);
  return prepare;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::openPostgres(std::string_view dsn) {
  const Result<PqApi>& library = pqLibrary();
  if (!library) return std::unexpected(library.error());
  std::string text(dsn);
  REREV_ASSIGN_OR_RETURN(const bool prepare, takePrepareOption(text));
  char* err = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? trimmedMessage(err) : "invalid connection string";
    if (err != nullptr) pq().PQfreemem(err);
    return fail(msg);
  }
  pq().PQconninfoFree(opts);
  return std::unique_ptr<Database>(new PostgresDatabase(std::move(text), prepare));
}

}  // namespace rerev::db
