// The throwaway PostgreSQL server of the tests.
//
// Start-up cost is kept low for runs where every test is its own process: the cluster
// with the template databases is built once per machine and schema text (under a file
// lock, into a cache directory named after the schema's digest), and each process
// copies that cluster into its own directory and starts a private server on it.
#include "support/pg_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/context.h"
#include "common/digest.h"
#include "common/random_id.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "support/free_port.h"

namespace fs = std::filesystem;

namespace rerev::testing {
namespace {

// Raised whenever the way the cached cluster is built changes.
constexpr const char* kClusterFormat = "1";
constexpr const char* kSuperuser = "postgres";

struct Template {
  PgLayout layout;
  const char* name;
};
constexpr Template kTemplates[] = {
    {PgLayout::kContextPlane, "rerev_tmpl_context"},
    {PgLayout::kContextPlaneNoOperationLog, "rerev_tmpl_context_nolog"},
    {PgLayout::kLegacy, "rerev_tmpl_legacy"},
};

// What turns the full context plane into one without the operation log.
constexpr const char* kDropOperationLog =
    "DROP FUNCTION public.zenk_append_context_room_operation(uuid, text, text, text, text, jsonb, bigint);\n"
    "DROP TABLE public.zenk_context_room_operations;\n"
    "DROP TABLE public.zenk_context_room_heads;\n";

Context timeout(int seconds) { return Context::withTimeout(Context::background(), std::chrono::seconds(seconds)); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path schemaDir() {
  if (const char* src = std::getenv("REREV_SOURCE_DIR"); src != nullptr && *src != '\0') {
    fs::path p = fs::path(src) / "tests" / "support";
    if (fs::exists(p / "pg_context_schema.sql")) return p;
  }
  return fs::path(REREV_SOURCE_DIR) / "tests" / "support";
}

// The newest PostgreSQL server installation's bin directory.
Result<fs::path> findBinDir() {
  fs::path root = "/usr/lib/postgresql";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("no PostgreSQL server installed under /usr/lib/postgresql");
  std::optional<std::pair<int, fs::path>> best;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    auto version = parseInt(entry.path().filename().string());
    if (!version) continue;
    fs::path bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "pg_ctl") || !fs::exists(bin / "postgres")) continue;
    if (!best || *version > best->first) best = {static_cast<int>(*version), bin};
  }
  if (!best) return fail("no PostgreSQL server binaries (initdb, pg_ctl, postgres) found");
  return best->second;
}

std::string psqlPath(const fs::path& bin) {
  if (fs::exists(bin / "psql")) return (bin / "psql").string();
  return "psql";
}

// Commands of the server run as the "postgres" user when we are root: PostgreSQL
// refuses to run as root.
struct ServerUser {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<ServerUser> serverUser() {
  ServerUser u;
  if (::geteuid() != 0) return u;
  struct passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return fail("running as root and there is no \"postgres\" user to run the server");
  u.switchUser = true;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  return u;
}

std::vector<std::string> asServerUser(const ServerUser& u, std::vector<std::string> argv) {
  if (!u.switchUser) return argv;
  std::vector<std::string> out = {"runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Status giveToServerUser(const ServerUser& u, const fs::path& p) {
  if (!u.switchUser) return ok();
  if (::chown(p.c_str(), u.uid, u.gid) != 0) return fail("chown " + p.string() + " failed");
  return ok();
}

Status run(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opts = {}) {
  RunOptions o = opts;
  o.output = OutputMode::kCombined;
  // Keep libpq clients from picking up a developer's own connection settings.
  o.unsetEnv = {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD", "PGSERVICE", "PGOPTIONS"};
  RunResult partial;
  auto r = runProcess(ctx, argv, o, &partial);
  if (!r) return fail(join(argv, " ") + ": " + r.error().text() + "\n" + partial.out);
  return ok();
}

Status startServer(const fs::path& bin, const ServerUser& user, const fs::path& data, const fs::path& sockDir,
                   const fs::path& log, int port) {
  std::string opts = "-p " + std::to_string(port) + " -k " + sockDir.string() + " -c listen_addresses=127.0.0.1";
  return run(timeout(60), asServerUser(user, {(bin / "pg_ctl").string(), "start", "-w", "-t", "60", "-D", data.string(),
                                              "-l", log.string(), "-o", opts}));
}

Status stopServer(const fs::path& bin, const ServerUser& user, const fs::path& data, const char* mode) {
  return run(timeout(60), asServerUser(user, {(bin / "pg_ctl").string(), "stop", "-w", "-m", mode, "-D", data.string()}));
}

Status psql(const fs::path& bin, int port, const std::string& db, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {psqlPath(bin), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                                   "-p", std::to_string(port), "-U", kSuperuser, "-d", db};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(timeout(120), argv);
}

// An exclusive lock on a file, released when the object goes.
class FileLock {
 public:
  explicit FileLock(const fs::path& p) : fd_(::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The machine's temporary directory, also once a test process isolated its own: the
// cluster is shared by test processes, and the server's user must reach it.
fs::path tempRoot() {
  const char* t = std::getenv("REREV_SYSTEM_TMPDIR");
  if (t == nullptr || *t == '\0') t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? fs::path(t) : fs::path("/tmp");
}

// Builds (once) the cluster with the three template databases; answers its directory.
Result<fs::path> cachedCluster(const fs::path& bin, const ServerUser& user) {
  fs::path dir = schemaDir();
  std::string shared = readFile(dir / "pg_shared_schema.sql");
  std::string context = readFile(dir / "pg_context_schema.sql");
  std::string legacy = readFile(dir / "pg_legacy_schema.sql");
  if (shared.empty() || context.empty() || legacy.empty()) return fail("schema files not found in " + dir.string());
  std::string key = sha256Hex(std::string(kClusterFormat) + "\n" + bin.string() + "\n" + shared + "\n" + context +
                              "\n" + kDropOperationLog + "\n" + legacy)
                        .substr(0, 16);
  fs::path cache = tempRoot() / ("rerev-pg-cluster-" + std::to_string(::geteuid()) + "-" + key);
  FileLock lock(cache.string() + ".lock");
  if (!lock.ok()) return fail("cannot lock " + cache.string() + ".lock");
  if (fs::exists(cache / "ready")) return cache;

  std::error_code ec;
  fs::path build = cache.string() + ".build-" + std::to_string(::getpid());
  fs::remove_all(build, ec);
  fs::create_directories(build, ec);
  if (ec) return fail("mkdir " + build.string() + ": " + ec.message());
  if (auto st = giveToServerUser(user, build); !st) return std::unexpected(st.error());
  fs::path data = build / "data";
  if (auto st = run(timeout(120), asServerUser(user, {(bin / "initdb").string(), "-D", data.string(), "-U", kSuperuser,
                                                      "--auth=trust", "--locale=C", "--encoding=UTF8", "-N"}));
      !st) {
    return std::unexpected(st.error());
  }
  {
    std::ofstream conf(data / "postgresql.conf", std::ios::app);
    conf << "\n# rerev test server\n"
            "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
            "max_connections = 100\nshared_buffers = 32MB\n"
            "log_min_messages = warning\nlog_statement = none\n";
  }
  int port = 0;
  Status started = fail("no free port");
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    port = freePort();
    if (port != 0) started = startServer(bin, user, data, build, build / "log", port);
  }
  if (!started) return std::unexpected(started.error());
  Status built = ok();
  fs::path nolog = build / "drop_operation_log.sql";
  {
    std::ofstream f(nolog);
    f << kDropOperationLog;
  }
  auto createTemplate = [&](const char* name, const std::vector<fs::path>& scripts) -> Status {
    if (auto st = psql(bin, port, "postgres", {"-c", std::string("CREATE DATABASE ") + name}); !st) return st;
    for (const fs::path& s : scripts) {
      if (auto st = psql(bin, port, name, {"-f", s.string()}); !st) return st;
    }
    return psql(bin, port, "postgres", {"-c", std::string("ALTER DATABASE ") + name + " IS_TEMPLATE true"});
  };
  // Each layout is the tables all of them share, then its own.
  const fs::path sharedSchema = dir / "pg_shared_schema.sql";
  built = createTemplate("rerev_tmpl_context", {sharedSchema, dir / "pg_context_schema.sql"});
  if (built) built = createTemplate("rerev_tmpl_context_nolog", {sharedSchema, dir / "pg_context_schema.sql", nolog});
  if (built) built = createTemplate("rerev_tmpl_legacy", {sharedSchema, dir / "pg_legacy_schema.sql"});
  Status stopped = stopServer(bin, user, data, "fast");
  if (!built) return std::unexpected(built.error());
  if (!stopped) return std::unexpected(stopped.error());
  { std::ofstream(build / "ready") << "1\n"; }
  fs::remove_all(cache, ec);
  fs::rename(build, cache, ec);
  if (ec) return fail("rename " + build.string() + ": " + ec.message());
  return cache;
}

// Servers of test processes that died without stopping them.
void removeStaleServers(const fs::path& bin, const ServerUser& user) {
  std::error_code ec;
  std::string prefix = "rerev-pg-run-" + std::to_string(::geteuid()) + "-";
  for (const auto& entry : fs::directory_iterator(tempRoot(), ec)) {
    std::string name = entry.path().filename().string();
    if (!hasPrefix(name, prefix)) continue;
    std::string rest = name.substr(prefix.size());
    auto pid = parseInt(rest.substr(0, rest.find('-')));
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    (void)stopServer(bin, user, entry.path() / "data", "immediate");
    fs::remove_all(entry.path(), ec);
  }
}

// The directory of the server that the test processes of one program share, named
// after the key that the test run hands them (REREV_PG_SHARED).
fs::path sharedDir(const std::string& key) {
  return tempRoot() / ("rerev-pg-shared-" + std::to_string(::geteuid()) + "-" + sha256Hex(key).substr(0, 16));
}

// True when something accepts connections on 127.0.0.1:port.
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The port of the shared server of `key`, when one is running.
std::optional<int> sharedPort(const std::string& key) {
  auto port = parseInt(trimSpace(readFile(sharedDir(key) / "port")));
  if (!port || *port <= 0 || !answers(static_cast<int>(*port))) return std::nullopt;
  return static_cast<int>(*port);
}

// Copies the cached cluster into `dir` and starts a server on it; answers its port.
Result<int> startCopy(const fs::path& bin, const ServerUser& user, const fs::path& dir) {
  auto cluster = cachedCluster(bin, user);
  if (!cluster) return std::unexpected(cluster.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
  if (auto st = giveToServerUser(user, dir); !st) return std::unexpected(st.error());
  if (auto st = run(timeout(60), {"cp", "-a", (*cluster / "data").string(), (dir / "data").string()}); !st) {
    return std::unexpected(st.error());
  }
  Status started = fail("no free port");
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    if (port == 0) continue;
    started = startServer(bin, user, dir / "data", dir, dir / "log", port);
    if (started) return port;
  }
  fs::remove_all(dir, ec);
  return std::unexpected(started.error());
}

// This process's server.
class Server {
 public:
  static Server& instance() {
    static Server* s = new Server();  // stopped by the test environment, never destroyed
    return *s;
  }

  Result<int> port() {
    std::lock_guard lock(mu_);
    if (port_ != 0) return port_;
    if (failure_) return fail(*failure_);
    auto st = start();
    if (!st) {
      failure_ = st.error().text();
      return std::unexpected(st.error());
    }
    return port_;
  }

  const fs::path& bin() const { return bin_; }

  // Notes a database made on the server, dropped again at the end when the server is
  // the shared one.
  void created(std::string name) {
    std::lock_guard lock(mu_);
    if (shared_) created_.push_back(std::move(name));
  }

  void stop() {
    std::lock_guard lock(mu_);
    if (port_ == 0) return;
    if (shared_) {
      // The shared server outlives us: only our databases go, so that it never
      // holds more than the running tests need.
      if (!created_.empty()) {
        std::vector<std::string> args;
        for (const std::string& name : created_) {
          args.push_back("-c");
          args.push_back("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        }
        (void)psql(bin_, port_, "postgres", args);
        created_.clear();
      }
      port_ = 0;
      failure_ = "the test server has been stopped";
      return;
    }
    (void)stopServer(bin_, user_, dir_ / "data", "immediate");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    port_ = 0;
    failure_ = "the test server has been stopped";
  }

 private:
  Status start() {
    auto bin = findBinDir();
    if (!bin) return std::unexpected(bin.error());
    bin_ = *bin;
    auto user = serverUser();
    if (!user) return std::unexpected(user.error());
    user_ = *user;
    // Inside a test run the program's processes share one server, started before
    // its first test and stopped after its last.
    if (const char* key = std::getenv("REREV_PG_SHARED"); key != nullptr && *key != '\0') {
      if (auto port = sharedPort(key)) {
        port_ = *port;
        shared_ = true;
        return ok();
      }
    }
    removeStaleServers(bin_, user_);
    dir_ = tempRoot() / ("rerev-pg-run-" + std::to_string(::geteuid()) + "-" + std::to_string(::getpid()) + "-" +
                         newUuid().substr(0, 8));
    auto port = startCopy(bin_, user_, dir_);
    if (!port) return std::unexpected(port.error());
    port_ = *port;
    return ok();
  }

  std::mutex mu_;
  fs::path bin_;
  ServerUser user_;
  fs::path dir_;
  int port_ = 0;
  bool shared_ = false;  // the program's shared server: not ours to stop
  std::vector<std::string> created_;  // databases made on the shared server
  std::optional<std::string> failure_;
};

class PgEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Server::instance().stop(); }
};

// Registered when this file is linked into a test program, before main runs.
[[maybe_unused]] const bool kRegistered = (::testing::AddGlobalTestEnvironment(new PgEnvironment), true);

std::string url(int port, const std::string& db) {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/" + db + "?sslmode=disable";
}

}  // namespace

void stopPgServer() { Server::instance().stop(); }

Status startSharedPgServer(const std::string& key) {
  auto bin = findBinDir();
  if (!bin) return std::unexpected(bin.error());
  auto user = serverUser();
  if (!user) return std::unexpected(user.error());
  // A server left by an interrupted run of the same program goes first.
  (void)stopSharedPgServer(key);
  const fs::path dir = sharedDir(key);
  auto port = startCopy(*bin, *user, dir);
  if (!port) return std::unexpected(port.error());
  // Written last, and whole: a process that finds the file finds a running server.
  std::error_code ec;
  const fs::path partial = dir / "port.partial";
  { std::ofstream(partial) << *port << "\n"; }
  fs::rename(partial, dir / "port", ec);
  if (ec) return fail("rename " + partial.string() + ": " + ec.message());
  return ok();
}

Status stopSharedPgServer(const std::string& key) {
  const fs::path dir = sharedDir(key);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return ok();
  auto bin = findBinDir();
  if (!bin) return std::unexpected(bin.error());
  auto user = serverUser();
  if (!user) return std::unexpected(user.error());
  Status stopped = ok();
  if (fs::exists(dir / "data" / "postmaster.pid", ec)) stopped = stopServer(*bin, *user, dir / "data", "immediate");
  fs::remove_all(dir, ec);
  return stopped;
}

bool serversRequired() {
  const char* v = std::getenv("REREV_REQUIRE_SERVERS");
  return v != nullptr && std::string_view(v) == "1";
}

Result<PgDatabase> createPgDatabase(PgLayout layout) {
  auto port = Server::instance().port();
  if (!port) return std::unexpected(port.error());
  static std::atomic<int> counter{0};
  const char* tmpl = nullptr;
  for (const Template& t : kTemplates) {
    if (t.layout == layout) tmpl = t.name;
  }
  std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  if (auto st = psql(Server::instance().bin(), *port, "postgres",
                     {"-c", "CREATE DATABASE " + name + " TEMPLATE " + tmpl + " STRATEGY FILE_COPY"});
      !st) {
    return std::unexpected(st.error());
  }
  Server::instance().created(name);
  return PgDatabase{name, url(*port, name)};
}

Status runPgSql(const PgDatabase& db, const std::string& sql) {
  auto port = Server::instance().port();
  if (!port) return std::unexpected(port.error());
  return psql(Server::instance().bin(), *port, db.name, {"-c", sql});
}

Result<std::string> pgMissingDatabaseUrl() {
  auto port = Server::instance().port();
  if (!port) return std::unexpected(port.error());
  return url(*port, "rerev_no_such_database");
}

}  // namespace rerev::testing
