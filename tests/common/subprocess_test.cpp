/*
 * Runs real child processes through runProcess and ProcessGroup and checks their output, exit
 * status and error text. Most children are small shell scripts that the fixture writes into a
 * temporary directory at the head of PATH. The tests that need a cancellation at a certain moment
 * have a second thread wait for a sign from the child before it cancels the context. PATH, the
 * environment and the standard descriptors belong to the whole test process, so a test that
 * changes them puts them back or clears what it set.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/process_group.h"
#include "common/subprocess.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace rerev {
namespace {

using namespace std::chrono_literals;

// Fake programs in a temporary directory put first on PATH.
class SubprocessTest : public ::testing::Test {
 protected:
  // The old PATH stays behind the temporary directory, because the scripts themselves need sleep,
  // touch and mv.
  void SetUp() override {
    const char* old = std::getenv("PATH");
    oldPath_ = old == nullptr ? "" : old;
    setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // The mode is set by chmod after writing, so the umask cannot take bits away. A mode of 0644
  // makes a file that is found but cannot be run.
  void program(const std::string& name, const std::string& body, mode_t mode = 0755) {
    bin_.write(name, "#!/bin/sh\n" + body);
    chmod(bin_.file(name).c_str(), mode);
  }

  rerev::testing::TempDir bin_{"rerev-bin-"};
  std::string oldPath_;
};

TEST_F(SubprocessTest, SeparateOutputAndExitCodes) {
  // The first argument is both echoed and used as the exit status, so one script serves the
  // success and the failure.
  program("fake", "echo out \"$@\"\necho err >&2\nexit \"$1\"\n");
  auto ok = runProcess(Context::background(), {"fake", "0"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->out, "out 0\n");
  EXPECT_EQ(ok->err, "err\n");
  EXPECT_EQ(ok->exitCode, 0);

  // A failed run returns an error in place of a result, so the output gathered up to then comes
  // back through this extra parameter.
  RunResult partial;
  auto bad = runProcess(Context::background(), {"fake", "3"}, {}, &partial);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "exit status 3");
  EXPECT_TRUE(bad.error().is(ErrorKind::kExit));
  EXPECT_EQ(bad.error().exitCode(), 3);
  EXPECT_EQ(partial.out, "out 3\n");
  EXPECT_EQ(partial.err, "err\n");
  EXPECT_EQ(partial.exitCode, 3);
}

TEST_F(SubprocessTest, CombinedOutputKeepsWriteOrder) {
  // The lines alternate between stdout and stderr; collecting the two apart would lose the order
  // expected below.
  program("fake", "echo 1\necho 2 >&2\necho 3\necho 4 >&2\n");
  RunOptions opts;
  opts.output = OutputMode::kCombined;
  auto r = runProcess(Context::background(), {"fake"}, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "1\n2\n3\n4\n");
  EXPECT_EQ(r->err, "");
}

TEST_F(SubprocessTest, ASignalEndingAChildIsNamed) {
  // The shell signals itself. The sleep keeps the script from reaching a normal end should the
  // signal come late. A child ended by a signal has no exit status, hence the -1.
  program("fake", "kill -TERM $$\nsleep 5\n");
  auto r = runProcess(Context::background(), {"fake"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ended by SIGTERM");
  EXPECT_EQ(r.error().exitCode(), -1);
}

TEST_F(SubprocessTest, KilledWhenTheDeadlinePasses) {
  program("fake", "sleep 30\n");
  auto ctx = Context::withTimeout(Context::background(), 1s);
  RunResult partial;
  auto r = runProcess(ctx, {"fake"}, {}, &partial);
  ASSERT_FALSE(r.has_value());
  // The kill is the deadline's doing, not an exit of the child a caller could read as
  // its answer.
  EXPECT_EQ(r.error().text(), "the operation ran past its deadline");
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(r.error().is(ErrorKind::kExit));
  EXPECT_EQ(partial.exitCode, -1);
}

// Cancels ctx once `ready` holds, from another thread. When it never holds, the
// context is cancelled all the same once the poll gives up, so that the run under test
// ends instead of hanging, and the test fails.
class Canceller {
 public:
  // The thread works on its own copies of ctx and ready, but whatever ready refers to must outlive
  // this object. The run under test sees the cancellation because copies of a context share their
  // state.
  template <class F>
  Canceller(const Context& ctx, F ready)
      : thread_([this, ctx, ready] {
          readySeen_ = rerev::testing::pollUntil(ready);
          ctx.cancel();
        }) {}
  // The join comes before readySeen_ is read, as the thread writes it without a lock.
  ~Canceller() {
    thread_.join();
    EXPECT_TRUE(readySeen_) << "what the canceller waited for never came";
  }

 private:
  // Declared before thread_, so it is initialized before the thread starts; the other way round,
  // the initial false could overwrite what the thread stored.
  bool readySeen_ = false;
  std::thread thread_;
};

bool exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

TEST_F(SubprocessTest, KilledWhenCancelledKeepsEarlierOutput) {
  // The marker is touched only after both lines are written, so a cancellation set off by it finds
  // them already in the pipes. "never" would show up only if the script outlived its sleep.
  program("fake", "echo started\necho oops >&2\ntouch \"$1\"\nsleep 30\necho never\n");
  const std::string marker = bin_.file("started");
  auto ctx = Context::withCancel(Context::background());
  RunResult partial;
  Result<RunResult> r = fail("not run");
  {
    // The inner scope joins the canceller before the results are checked; r is declared outside it
    // with a placeholder error to outlast it.
    Canceller c(ctx, [&] { return exists(marker); });
    r = runProcess(ctx, {"fake", marker}, {}, &partial);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the operation was canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(partial.out, "started\n");
  EXPECT_EQ(partial.err, "oops\n");
  EXPECT_EQ(partial.exitCode, -1);
}

TEST_F(SubprocessTest, EndedContextRunsNothing) {
  // Gives the script a directory to touch its file in, so that a missing file means the script did
  // not run, not that touch failed.
  bin_.write("marker-dir/.keep", "");
  program("fake", "touch \"$1\"\n");
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto r = runProcess(ctx, {"fake", bin_.file("marker-dir/touched")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the operation was canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  EXPECT_NE(access(bin_.file("marker-dir/touched").c_str(), F_OK), 0);
}

// True once the process whose id is in `pidFile` has exited (gone or a zombie).
bool exited(const std::string& pidFile) {
  // No file, or no number in it yet, means the process has not reported itself, so the poll goes
  // on.
  FILE* f = fopen(pidFile.c_str(), "r");
  if (f == nullptr) return false;
  int pid = 0;
  bool got = fscanf(f, "%d", &pid) == 1;
  fclose(f);
  if (!got) return false;
  FILE* st = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  // Without an entry in /proc the process has already been reaped.
  if (st == nullptr) return true;
  char state = '?';
  // Reads a line such as "123 (fake) Z" and stores only the state letter. The starred fields are
  // skipped and not counted, so a full match returns 1.
  bool read = fscanf(st, "%*d (%*[^)]) %c", &state) == 1;
  fclose(st);
  return read && state == 'Z';
}

TEST_F(SubprocessTest, DescendantHoldingOutputDoesNotHoldTheCall) {
  // The background sleep inherits the output pipe and keeps it open after the shell has gone. The
  // shell's id is written to a temporary name and then renamed, so the poll cannot read half a
  // number.
  program("fake", "sleep 3 &\necho done\necho $$ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
  const std::string pidFile = bin_.file("pid");
  auto ctx = Context::withCancel(Context::background());
  RunResult partial;
  Result<RunResult> r = fail("not run");
  {
    // Cancels only once the shell itself has exited, when the sleeping descendant alone still
    // holds the pipe. The call must then return with what was printed.
    Canceller c(ctx, [&] { return exited(pidFile); });
    r = runProcess(ctx, {"fake", pidFile}, {}, &partial);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the operation was canceled");
  EXPECT_EQ(partial.out, "done\n");
}

// A bare name is quoted in the message and reported as not found on PATH, while a name with a
// slash is used as a path and gives the system's reason. A bad working directory is reported as
// such, without blaming the program.
TEST_F(SubprocessTest, StartFailuresNameTheProgramAndTheReason) {
  auto missing = runProcess(Context::background(), {"rerev-no-such-program", "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "cannot start \"rerev-no-such-program\": no executable of that name on PATH");

  program("fake", "exit 0\n");
  RunOptions opts;
  opts.dir = "/nope-rerev-missing";
  auto noDir = runProcess(Context::background(), {"fake"}, opts);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().text(), "chdir /nope-rerev-missing: no such file or directory");
  EXPECT_TRUE(noDir.error().is(ErrorKind::kNotExist));

  auto noFile = runProcess(Context::background(), {"/nope-rerev-missing/prog"});
  ASSERT_FALSE(noFile.has_value());
  EXPECT_EQ(noFile.error().text(), "cannot start /nope-rerev-missing/prog: no such file or directory");

  program("plain", "exit 0\n", 0644);
  auto noExec = runProcess(Context::background(), {bin_.file("plain")});
  ASSERT_FALSE(noExec.has_value());
  EXPECT_EQ(noExec.error().text(), "cannot start " + bin_.file("plain") + ": permission denied");

  EXPECT_EQ(runProcess(Context::background(), {}).error().text(), "cannot start a process: no command given");
}

// A bare name is looked up in the directories of PATH, passing over files without execute
// permission. A name with a slash skips the search and is returned unchanged or fails with its own
// reason.
TEST_F(SubprocessTest, LookPathSkipsWhatCannotRun) {
  program("fake", "exit 0\n");
  program("rerev-plain-file", "exit 0\n", 0644);
  EXPECT_EQ(lookPath("fake").value(), bin_.file("fake"));
  EXPECT_EQ(lookPath("rerev-plain-file").error().text(),
            "cannot start \"rerev-plain-file\": no executable of that name on PATH");
  EXPECT_EQ(lookPath(bin_.file("fake")).value(), bin_.file("fake"));
  EXPECT_EQ(lookPath("./rerev-missing").error().text(),
            "cannot start \"./rerev-missing\": stat ./rerev-missing: no such file or directory");
}

TEST_F(SubprocessTest, WorkingDirectoryAndEnvironment) {
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so an empty
  // value would still be told apart.
  program("fake", "pwd\necho \"$PWD\"\necho \"${REREV_SET-unset}\" \"${REREV_GONE-unset}\" \"${REREV_KEPT-unset}\"\n");
  rerev::testing::TempDir work;
  setenv("REREV_GONE", "inherited", 1);
  setenv("REREV_KEPT", "kept", 1);
  setenv("REREV_SET", "old", 1);
  RunOptions opts;
  opts.dir = work.path();
  // The three variables cover a value that is replaced, one that is removed and one that is simply
  // inherited.
  opts.env = {{"REREV_SET", "new value"}};
  opts.unsetEnv = {"REREV_GONE"};
  auto r = runProcess(Context::background(), {"fake"}, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  char real[4096];
  ASSERT_NE(realpath(work.path().c_str(), real), nullptr);
  // pwd is compared with the resolved path and PWD with the directory as it was given; the two can
  // differ when a symbolic link is on the way.
  EXPECT_EQ(r->out, std::string(real) + "\n" + work.path() + "\nnew value unset kept\n");
  unsetenv("REREV_GONE");
  unsetenv("REREV_KEPT");
  unsetenv("REREV_SET");
}

TEST_F(SubprocessTest, StdinBytesWithoutDeadlock) {
  // More than a pipe holds in both directions at once.
  std::string data;
  // Comes to 1,088,890 bytes. cat writes while it reads, so a parent that sent it all before
  // reading would block against a child blocked on its own output.
  for (int i = 0; i < 100000; ++i) data += "line " + std::to_string(i) + "\n";
  RunOptions opts;
  opts.stdinData = data;
  auto r = runProcess(Context::background(), {"cat"}, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, data);

  opts.stdinData = "";
  auto empty = runProcess(Context::background(), {"cat"}, opts);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->out, "");
}

TEST_F(SubprocessTest, ChildThatIgnoresStdinDoesNotHang) {
  RunOptions opts;
  // The child exits without reading this 1 MiB, so writing it breaks off partway; the run still
  // counts as a success.
  opts.stdinData = std::string(1 << 20, 'x');
  auto r = runProcess(Context::background(), {"true"}, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(SubprocessTest, ChildDoesNotSeeTheParentsStdinOrDescriptors) {
  // Our stdin becomes a pipe that never ends; a child reading it would hang.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec, to be leaked if it could be
  int savedStdin = dup(STDIN_FILENO);
  // The write end stays open in this process, so a child that inherited this stdin would find
  // neither data nor an end. The deadline turns such a hang into a failed check.
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), 0);
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto r = runProcess(ctx, {"cat"});
  // The script looks in its own descriptor table for the number of the pipe's write end.
  program("fake", "if [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi\n");
  auto leaked = runProcess(ctx, {"fake", std::to_string(fds[1])});
  // Stdin is put back before the assertions, since a failed ASSERT leaves the function at once.
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "");
  ASSERT_TRUE(leaked.has_value()) << leaked.error().text();
  EXPECT_EQ(leaked->out, "closed\n");
}

TEST_F(SubprocessTest, WorksWhenTheDaemonsStdinIsClosed) {
  int savedStdin = dup(STDIN_FILENO);
  // A new descriptor takes the lowest free number, so a pipe opened for the child may now itself
  // be number 0, the one the child's stdin has to end up on.
  close(STDIN_FILENO);
  RunOptions opts;
  opts.stdinData = "abc";
  auto r = runProcess(Context::background(), {"cat"}, opts);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "abc");
}

TEST_F(SubprocessTest, ProcessEnvironmentChangesReachLaterChildren) {
  program("fake", "echo \"${REREV_LOCAL-unset}\"\n");
  // One child runs while the variable is set and one after it is removed, so the second shows that
  // the removal reaches children too.
  setProcessEnv("REREV_LOCAL", "1");
  auto set = runProcess(Context::background(), {"fake"});
  unsetProcessEnv("REREV_LOCAL");
  auto unset = runProcess(Context::background(), {"fake"});
  ASSERT_TRUE(set.has_value() && unset.has_value());
  EXPECT_EQ(set->out, "1\n");
  EXPECT_EQ(unset->out, "unset\n");
}

TEST_F(SubprocessTest, SafeFromSeveralThreads) {
  program("fake", "echo \"$1\"\n");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each run has its own word, from 0-0 to 5-9, so output that reached the wrong caller
        // would not match and the count would stay below 60.
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto r = runProcess(Context::background(), {"fake", word});
        if (r && r->out == word + "\n") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 60);
}

// The children of a group run at once: the first one waited for reads from a FIFO that
// only a later child writes, which would never end if the children ran one by one.
TEST_F(SubprocessTest, AGroupRunsItsChildrenAtOnce) {
  const std::string fifo = bin_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProcessGroup group(Context::background());
  // Opening a FIFO for reading blocks until a writer opens it, so this child cannot finish before
  // the next one runs.
  size_t reader = group.start({"cat", fifo});
  // The argument after the script becomes $0, which makes the FIFO $1.
  size_t writer = group.start({"sh", "-c", "echo through > \"$1\"", "sh", fifo});
  auto read = group.wait(reader);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->out, "through\n");
  auto wrote = group.wait(writer);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().text();
  // Waiting again gives the same result.
  auto again = group.wait(reader);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->out, "through\n");
}

// While one child is waited for, the pipes of the others are read and written too, so
// none stalls on a full pipe; each result is what runProcess gives for the same child.
TEST_F(SubprocessTest, AGroupReadsEveryChildWhileWaitingForOne) {
  program("fake", "echo out \"$@\"\necho err >&2\nexit \"$1\"\n");
  // 3 MiB for cat and 2 MiB from head are both far more than a pipe holds, so neither child can
  // end unless its pipes are served during the wait for another.
  std::string data(3 << 20, 'x');
  RunOptions fed;
  fed.stdinData = data;
  RunOptions combined;
  combined.output = OutputMode::kCombined;
  ProcessGroup group(Context::background());
  size_t big = group.start({"head", "-c", "2097152", "/dev/zero"});
  size_t echo = group.start({"cat"}, fed);
  size_t failing = group.start({"fake", "3"}, combined);
  // start hands back an index even for a program that cannot be started; the error appears when
  // that index is waited for.
  size_t missing = group.start({"rerev-no-such-program"});
  auto failed = group.wait(failing);  // waited for first, ends after the others
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "exit status 3");
  RunResult partial;
  // The second wait repeats the failure and fills in partial from the run that has already ended.
  ASSERT_FALSE(group.wait(failing, &partial).has_value());
  EXPECT_EQ(partial.out, "out 3\nerr\n");
  EXPECT_EQ(partial.exitCode, 3);
  auto echoed = group.wait(echo);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(echoed->out, data);
  auto zeros = group.wait(big);
  ASSERT_TRUE(zeros.has_value()) << zeros.error().text();
  EXPECT_EQ(zeros->out.size(), 2097152u);
  auto none = group.wait(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "cannot start \"rerev-no-such-program\": no executable of that name on PATH");
}

// A child nobody waits for is killed when its group ends, rather than waited for.
TEST_F(SubprocessTest, AGroupStopsTheChildrenNobodyWaitedFor) {
  const std::string fifo = bin_.file("pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t child = 0;
  {
    ProcessGroup group(Context::background());
    // exec puts sleep in the shell's place under the same process id, so the id read from the FIFO
    // is that of the child the group started.
    group.start({"sh", "-c", "echo $$ > \"$1\"; exec sleep 1000", "sh", fifo});
    std::FILE* f = std::fopen(fifo.c_str(), "r");  // opens once the child writes
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%d", &child), 1);
    std::fclose(f);
    // Signal 0 delivers nothing and only tests whether the id exists. A zombie would still pass,
    // so the opposite result after the group has ended shows that the child was reaped as well.
    EXPECT_EQ(::kill(child, 0), 0);
  }
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace rerev
