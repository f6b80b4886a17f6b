// The rerev binary as a process: modes, exit codes, line limits and the end of serving.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/harness.h"

namespace rerev::testing {
namespace {

// Each test starts the real binary as a child process and judges it by its exit code, its two
// output streams or its entry in /proc. runDaemonWith suits the cases where the whole input is
// known beforehand: it hands back the exit code and both outputs together. A Daemon object holds a
// conversation open instead, for tests where standard input must stay open or where the order of
// single lines matters. Tests of the other modes still feed a request line, so that an empty
// output proves the mode did not serve it.
TEST(ProcessEntry, SelfCheckPrintsReady) {
  auto r = runDaemonWith("", DaemonOptions{.args = {"--self-check"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "rerev ready\n");
}

// ThreadSanitizer starts a thread of its own along with a process's second one.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kIdleDaemonThreads = 3;
#else
constexpr size_t kIdleDaemonThreads = 2;
#endif

// The room-runtime task and the semantic runtime's release thread start with their
// first work: a daemon that has only answered a health call runs its reading thread and
// the thread that takes the stop signals (SIGTERM, SIGINT, SIGHUP), nothing else.
TEST(ProcessEntry, AnIdleDaemonRunsTwoThreads) {
  Daemon d;
  // The answer has to arrive before the threads are counted: it shows that the daemon is up and
  // serving, so the count is not taken halfway through the start.
  auto answer = d.call(1, "daemon.health");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["status"], "ok");
  size_t threads = 0;
  // On Linux /proc/<pid>/task holds one directory per live thread, and the iterator leaves out the
  // dot entries, so the number of entries is the number of threads.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid()) + "/task")) {
    ++threads;
  }
  EXPECT_EQ(threads, kIdleDaemonThreads);
}

// A stream the process starts without is the null device: input that is not there has
// ended, output that is not there is let go, and no file the process opens later takes
// the stream's place (and with it the answers or log lines meant for the stream).
TEST(ProcessEntry, StandardStreamsThatStartClosedReadAsTheNullDevice) {
  // The numbers in closed are file descriptors: 0 is standard input, 1 standard output, 2 standard
  // error. With 0 closed the requests never reach the daemon, which sees the end of input and
  // exits with 0. With 1 and 2 closed it reads both requests, its answers go nowhere, and the
  // shutdown still ends it with 0.
  struct Case {
    std::vector<int> closed;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{0}, {}, ""},
      {{0, 2}, {}, ""},
      {{1}, {"--self-check"}, ""},
      {{1, 2}, {}, ""},
      {{2}, {"--self-check"}, "rerev ready\n"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.closed) + ::testing::PrintToString(c.args);
    auto r =
        runDaemonWith(Daemon::requestLine(1, "tasks.health") + "\n" + Daemon::requestLine(2, "daemon.shutdown") + "\n",
                      DaemonOptions{.args = c.args, .closedStreams = c.closed});
    EXPECT_EQ(r.exitCode, 0) << label;
    EXPECT_EQ(r.out, c.out) << label;
    // Standard error stays open only in the {0} and {1} rows, so those are the rows where a
    // complaint about the lost stream would show.
    EXPECT_EQ(r.err, "") << label;
  }
}

// The three rows put the flag second, in capitals and with a single dash. None of them selects the
// self-check, so the process serves and answers the health line with JSON instead of printing the
// plain ready text.
TEST(ProcessEntry, ModesMatchOnlyAsTheExactFirstArgument) {
  const std::string health = Daemon::requestLine(1, "tasks.health") + "\n";
  for (auto args : {std::vector<std::string>{"serve", "--self-check"}, std::vector<std::string>{"--SELF-CHECK"},
                    std::vector<std::string>{"-self-check"}}) {
    auto r = runDaemonWith(health, DaemonOptions{.args = args});
    EXPECT_EQ(r.exitCode, 0) << args[0];
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << "daemon mode answers: " << r.out;
    EXPECT_EQ((*json::parse(lines[0]))["result"]["status"], "ready");
  }
}

TEST(ProcessEntry, MergeModesAreRecognisedAndEndWithCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string tag;
  } cases[] = {
      {{"merge-driver", "base", "ours", "theirs"}, "[ZENK MERGE]"},
  };
  for (const auto& c : cases) {
    auto r = runDaemonWith(Daemon::requestLine(1, "tasks.health") + "\n", DaemonOptions{.args = c.args});
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << "the mode reads no requests";
    auto errLines = splitLines(r.err);
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    // Only the tag at the start of the line is compared; the wording after it is pinned by the
    // next test.
    EXPECT_EQ(errLines[0].rfind(c.tag, 0), 0u) << errLines[0];
  }
}

TEST(ProcessEntry, MergeModesParseTheirFlagsAndArgumentsFirst) {
  // This block is printed for -h and after a flag that cannot be read. A wrong number of paths
  // gets the one-line mergeLine instead, so the two texts tell the two kinds of mistake apart.
  const std::string mergeUsage =
      "merge-driver flags:\n"
      "  --file-path <text>    repo-relative file path\n"
      "  --marker-size <text>  conflict marker length (git's %L)\n"
      "  --output <text>       output file\n";
  const std::string treeUsage =
      "resolve-tree-conflicts flags:\n"
      "  --dry-run             only analyze, do not apply resolutions\n"
      "  --ours <text>         ours branch (default \"HEAD\")\n"
      "  --theirs <text>       theirs branch (default \"origin/main\")\n"
      "  --threshold <number>  confidence threshold for auto-resolution (0.0-1.0) (default 0.75)\n"
      "  --workspace <text>    workspace root directory\n";
  const std::string mergeLine =
      "usage: rerev merge-driver [--output path] [--file-path repo/path] <base> <ours> <theirs>\n";
  // The merge itself runs once the arguments are right; these paths do not exist.
  const std::string mergeUnavailable = "[ZENK MERGE] open b: no such file or directory\n";
  // err is the whole of standard error, not a part of it. "--output=" carries an empty value and
  // is accepted, while a bare "--output" at the end has no value and is refused. "--" ends the
  // flags, so b, o and t after it count as the three paths.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"merge-driver"}, mergeLine},
      {{"merge-driver", "b", "o"}, mergeLine},
      {{"merge-driver", "b", "o", "t", "--output", "x"}, mergeLine},  // parsing stops at the first path
      {{"merge-driver", "--output=", "--file-path", "a/b", "b", "o", "t"}, mergeUnavailable},
      {{"merge-driver", "--", "b", "o", "t"}, mergeUnavailable},
      {{"merge-driver", "-h"}, mergeUsage},
      {{"merge-driver", "--bogus", "b", "o", "t"}, "unknown flag --bogus\n" + mergeUsage},
      {{"merge-driver", "--output"}, "--output needs a value\n" + mergeUsage},
      {{"merge-driver", "--marker-size", "x", "b", "o", "t"},
       "invalid value \"x\" for --marker-size: not a length from 1 to 2147483647\n" + mergeUsage},
      {{"resolve-tree-conflicts", "--threshold", "abc"},
       "invalid value \"abc\" for --threshold: not a number\n" + treeUsage},
      {{"resolve-tree-conflicts", "-help"}, treeUsage},
  };
  for (const auto& c : cases) {
    auto r = runDaemonWith(Daemon::requestLine(1, "tasks.health") + "\n", DaemonOptions{.args = c.args});
    // The first row has a single argument, so the second is read only when it exists.
    const std::string label = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
    // Asking for help ends with 2 as well, just like a mistake in the arguments.
    EXPECT_EQ(r.exitCode, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(ReadingLoop, EndOfInputExitsWithZeroAndTheLastLineCounts) {
  // The second request has no line feed after it: the end of input closes the line, and it must be
  // answered like the first.
  auto r = runDaemonWith(Daemon::requestLine(1, "tasks.health") + "\n" + Daemon::requestLine(2, "ci.health"));
  EXPECT_EQ(r.exitCode, 0);
  auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"protocolVersion":"1.0","result":)"
                      R"({"message":"namespace handled by rerev","namespace":"ci","status":"ready"}})");
}

// A request line padded with blanks inside its params to exactly `size` bytes.
std::string paddedRequest(size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":"big","method":"tasks.health","params":")";
  std::string tail = R"("})";
  // size must be at least the length of head and tail together, or the unsigned subtraction wraps
  // round to a huge count. The filler sits inside a JSON string, so the line stays valid JSON at
  // any length, and the line feed is not part of size.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ReadingLoop, TheLongestLineIsOneByteShortOfFourMebibytes) {
  // This is 4194304, the first length that is refused. A line of 4194303 bytes passes, and that is
  // the number the error message names.
  const size_t kMax = 4 * 1024 * 1024;
  auto ok = runDaemonWith(paddedRequest(kMax - 1) + "\n" + Daemon::requestLine(2, "tasks.health") + "\n");
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  auto lines = splitLines(ok.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ((*json::parse(lines[0]))["id"], "big");

  // The overlong line stands between two good ones: the first shows that earlier answers are kept,
  // the third that reading stops for good instead of skipping to the next line.
  auto tooLong = runDaemonWith(Daemon::requestLine(1, "tasks.health") + "\n" + paddedRequest(kMax) + "\n" +
                               Daemon::requestLine(3, "tasks.health") + "\n");
  EXPECT_EQ(tooLong.exitCode, 1);
  EXPECT_EQ(splitLines(tooLong.out).size(), 1u) << "earlier lines were answered, later ones are not";
  EXPECT_EQ(tooLong.err, "Error reading stdin: line longer than the limit of 4194303 bytes before its line feed\n");
}

TEST(Shutdown, AnswersAcceptedThenIgnoresWaitingLinesAndExitsZero) {
  // Both lines are handed over as one input, so the health request follows directly behind the
  // shutdown and would be answered if the loop read on.
  std::string input = Daemon::requestLine(1, "daemon.shutdown") + "\n" + Daemon::requestLine(2, "tasks.health") + "\n";
  auto r = runDaemonWith(input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"protocolVersion":"1.0","result":{"accepted":true}})"
                   "\n");
}

TEST(Shutdown, ExitsWithoutWaitingForInputToEnd) {
  // runDaemonWith would prove nothing here, since the end of its input also leads to exit code 0.
  Daemon d;
  auto answer = d.call(1, "daemon.shutdown");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["accepted"], true);
  // Standard input stays open: the process ends on its own.
  EXPECT_EQ(d.wait(), std::optional<int>(0));
}

TEST(Shutdown, TheLifecycleEventPrecedesTheAnswer) {
  Daemon d;
  auto sub = d.call(1, "events.subscribe", json::Value{{"topics", {"daemon.lifecycle"}}});
  ASSERT_TRUE(sub.has_value());
  // Subscribing to daemon.lifecycle publishes an event of its own, which must not be mixed up with
  // the shutdown event.
  d.notifications().clear();
  // The request is written and the lines are read one by one, because call sets notifications
  // apart from the answer and the order between them would be lost.
  ASSERT_TRUE(d.writeLine(Daemon::requestLine(2, "daemon.shutdown")));
  auto event = d.readJson();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["method"], "events.publish");
  EXPECT_EQ((*event)["params"]["topic"], "daemon.lifecycle");
  const auto& payload = (*event)["params"]["payload"];
  EXPECT_EQ(payload["event"], "shutdown_requested");
  std::string at = payload["at"];
  // RFC 3339 in UTC to the second: 2006-01-02T15:04:05Z
  ASSERT_EQ(at.size(), 20u) << at;
  // The date takes ten characters, so the T sits at index 10. Fractions of a second or an offset
  // such as +00:00 would break the length of 20.
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at.back(), 'Z');
  auto answer = d.readJson();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["accepted"], true);
  EXPECT_EQ(d.wait(), std::optional<int>(0));
}

TEST(Logging, DebugRecordsFollowTheLogLevel) {
  // The second line is no JSON, so the run also yields the -32700 answer that the "response error"
  // record is about.
  const std::string input = Daemon::requestLine(1, "tasks.health") + "\n" + "not json\n";
  auto debug = runDaemonWith(input, DaemonOptions{.env = {{"ZENK_LOG_LEVEL", "debug"}}});
  EXPECT_NE(debug.err.find("level=DEBUG msg=request payload_size="), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("level=DEBUG msg=response size="), std::string::npos) << debug.err;
  EXPECT_NE(debug.err.find("level=DEBUG msg=\"response error\" code=-32700 message=\"Parse error\""),
            std::string::npos)
      << debug.err;

  // An empty ZENK_LOG_LEVEL counts as unset and LOG_LEVEL is asked next. "Trace" is accepted in
  // mixed case and lets the debug records through.
  auto viaFallback = runDaemonWith(input, DaemonOptions{.env = {{"ZENK_LOG_LEVEL", ""}, {"LOG_LEVEL", "Trace"}}});
  EXPECT_NE(viaFallback.err.find("level=DEBUG"), std::string::npos) << viaFallback.err;

  // The value is not trimmed, so " debug" is not debug. Both lines are still answered, the broken
  // one too, but at info neither leaves a record.
  auto info = runDaemonWith(input, DaemonOptions{.env = {{"ZENK_LOG_LEVEL", " debug"}}});
  EXPECT_EQ(info.err, "") << "a level with a blank reads as info";
  EXPECT_EQ(splitLines(info.out).size(), 2u);
}

}  // namespace
}  // namespace rerev::testing
