/*
 * Runs a private pgbouncer for one test. Starting it writes a configuration and user list into a
 * temporary directory, launches the pooler as a daemon, and hands the object back once a query
 * sent through it reaches PostgreSQL. The daemon is not a child the object can wait on, so the
 * destructor finds it through the pid file in that same directory, stops it, and then deletes the
 * directory.
 */
#include "support/pgbouncer.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/context.h"
#include "common/file_ops.h"
#include "common/propagate.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "support/free_port.h"
#include "support/pg_server.h"
#include "support/tcp_proxy.h"

namespace rerev::testing {
namespace {

// Runs a command to its end within 20 seconds and returns its standard output. A failure carries
// the command line and whatever was printed before it, so the test's message explains itself.
Result<std::string> runTool(const std::vector<std::string>& argv) {
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  RunResult partial;
  auto r = runProcess(ctx, argv, RunOptions{}, &partial);
  if (!r) return fail(join(argv, " ") + ": " + r.error().text() + "\n" + partial.out + partial.err);
  return r->out;
}

// pgbouncer will not run as root: then it runs as the "postgres" user, as the server does.
Result<std::vector<std::string>> asPoolerUser(const std::string& dir, std::vector<std::string> argv) {
  // The directory changes owner because the daemon, no longer root, must create its pid file and
  // log there. The command is then wrapped in runuser; any other user gets it back unchanged.
  if (::geteuid() != 0) return argv;
  struct passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return fail("running as root and there is no \"postgres\" user to run pgbouncer");
  if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("cannot hand " + dir + " to postgres");
  std::vector<std::string> out = {"runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string pidFile(const std::string& dir) { return dir + "/pgbouncer.pid"; }

}  // namespace

Result<std::unique_ptr<PgBouncer>> PgBouncer::start(const std::string& databaseUrl) {
  auto binary = lookPath("pgbouncer");
  if (!binary) {
    if (::access("/usr/sbin/pgbouncer", X_OK) != 0) return fail("pgbouncer is not installed");
    binary = std::string("/usr/sbin/pgbouncer");
  }
  const int serverPortNumber = serverPort(databaseUrl);
  if (serverPortNumber == 0) return fail("no port in " + databaseUrl);
  // From here an early return destroys the object, and its destructor cleans up what was made so
  // far.
  std::unique_ptr<PgBouncer> b(new PgBouncer());
  REREV_ASSIGN_OR_RETURN(b->dir_, fs::makeTempDir("rerev-pgbouncer-*"));
  const int port = freePort();
  if (port == 0) return fail("no free port for pgbouncer");
  const std::string ini = b->dir_ + "/pgbouncer.ini";
  REREV_RETURN_IF_ERROR(fs::writeFileByPath(b->dir_ + "/users.txt", "\"postgres\" \"\"\n", 0644));
  // The "*" entry forwards any database name to the test server, and the empty unix_socket_dir
  // leaves TCP as the only way in.
  REREV_RETURN_IF_ERROR(fs::writeFileByPath(
      ini, "[databases]\n* = host=127.0.0.1 port=" + std::to_string(serverPortNumber) +
               "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port) +
               "\nunix_socket_dir =\nauth_type = trust\nauth_file = " + b->dir_ +
               "/users.txt\npool_mode = transaction\ndefault_pool_size = 1\nmin_pool_size = 0\n"
               "max_client_conn = 200\nserver_reset_query =\npidfile = " + pidFile(b->dir_) +
               "\nlogfile = " + b->dir_ + "/pgbouncer.log\n",
      0644));
  // With -d pgbouncer detaches, so the command returns while the pooler keeps running.
  REREV_ASSIGN_OR_RETURN(auto argv, asPoolerUser(b->dir_, {*binary, "-d", ini}));
  REREV_RETURN_IF_ERROR(runTool(argv));
  b->url_ = withPort(databaseUrl, port);
  // Answering once a query through it reaches the server.
  std::string lastError;
  // Up to 200 tries with 25 ms pauses: about 5 seconds plus the time psql itself takes.
  for (int i = 0; i < 200; ++i) {
    auto answer = runTool({"psql", "-X", "-q", "-At", "-d", b->url_, "-c", "SELECT 1"});
    if (answer && trimSpace(*answer) == "1") return b;
    if (!answer) lastError = answer.error().text();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Read now, since returning destroys the object and its directory with the log.
  auto log = fs::readFile(b->dir_ + "/pgbouncer.log");
  return fail("pgbouncer did not answer on port " + std::to_string(port) + ": " + lastError + "\n" +
              (log ? *log : std::string()));
}

PgBouncer::~PgBouncer() {
  if (auto pid = fs::readFile(pidFile(dir_))) {
    // Only a positive number is a single process; kill() with 0 or a negative one would signal a
    // whole group.
    if (auto n = parseInt(trimSpace(*pid)); n && *n > 0) {
      ::kill(static_cast<pid_t>(*n), SIGTERM);
      // Signal 0 only asks whether the process exists. The wait, at most about 5 seconds, lets it
      // finish with its files before they are deleted.
      for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(*n), 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  (void)fs::removeAllByPath(dir_);
}

}  // namespace rerev::testing
