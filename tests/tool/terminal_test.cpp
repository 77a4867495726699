// zefkeydb on a terminal: the password prompt without echo, the progress
// bar of a bundle, and the one notice while it waits for a database held by
// another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>

#include "longwork.h"
#include "session.h"
#include "testsupport.h"
#include "toolrunner.h"
#include "zef/zeffile.h"

namespace zeftest {
namespace {

// The tool with a pseudo-terminal as its controlling terminal and its
// standard input, output and error.
class TerminalRun {
 public:
  TerminalRun(const std::string& dir, const std::string& args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    const std::string command = "cd '" + dir + "' && exec " + ToolRunner::tool() + " " + args;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
  }
  ~TerminalRun() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0 && slave_ >= 0; }
  void signal(int sig) const { kill(pid_, sig); }

  // Reads output until it contains text (true) or the tool ends (false).
  bool readUntil(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      if (!readSome(20000)) return false;
    }
    return true;
  }
  bool echoIsOff() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0;
  }
  void type(const std::string& line) { (void)!write(master_, line.data(), line.size()); }
  // Reads the rest of the output and returns the exit status. The test
  // keeps its own descriptor of the terminal open, so what the tool wrote
  // stays readable after it has exited.
  int finish() {
    int status = 0;
    // A tool that does not end within a minute is killed (and fails the
    // test) rather than hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      readSome(50);
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
    }
    while (readSome(0)) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the tool has closed the terminal
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
};

class ToolTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("pw"), "typed password\n");
    ASSERT_EQ(ToolRunner(dir_).run("create --db db --password-file pw").status, 0);
  }
  TempDir dir_;
};

TEST_F(ToolTerminal, PromptsWithoutEcho) {
  TerminalRun run(dir_.path(), "info --db db");
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.readUntil("Database password: ")) << run.output();
  EXPECT_TRUE(run.echoIsOff());
  run.type("typed password\n");
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_NE(run.output().find("Format:"), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("typed password"), std::string::npos) << run.output();
}

TEST_F(ToolTerminal, ShowsTheProgressOfABundle) {
  makePki(dir_.path());
  writeFile(dir_.file("bundle.pem"), readFile(dir_.file("ca.pem")) + readFile(dir_.file("leaf.pem")));
  TerminalRun run(dir_.path(), "add --db db --password-file pw --bundle bundle.pem");
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_NE(run.output().find("] 2/2"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("/s  0:00 left"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("added 2, skipped 0 (already present), refused 0 of 2"), std::string::npos)
      << run.output();
}

TEST_F(ToolTerminal, SaysOnceThatItWaitsForAHeldDatabase) {
  int fd = -1;
  int lockError = 0;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    char c = zef_openExclusive(fd, dir_.file("db.keydb"), O_RDWR, 0, &lockError) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  TerminalRun run(dir_.path(), "list --db db --password-file pw --wait 0.5");
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(), 1) << run.output();
  const std::string notice = "is held by another process; trying again";
  const size_t first = run.output().find(notice);
  EXPECT_NE(first, std::string::npos) << run.output();
  EXPECT_EQ(run.output().find(notice, first + 1), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("(574010, 0x8C23A)"), std::string::npos) << run.output();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// Ctrl-C at the password prompt gives the terminal its echo back.
TEST_F(ToolTerminal, SignalAtThePromptRestoresTheTerminal) {
  const std::pair<int, int> signals[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& [sig, status] : signals) {
    SCOPED_TRACE(sig);
    TerminalRun run(dir_.path(), "info --db db");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil("Database password: ")) << run.output();
    EXPECT_TRUE(run.echoIsOff());
    run.signal(sig);
    EXPECT_EQ(run.finish(), status) << run.output();
    EXPECT_FALSE(run.echoIsOff());
    EXPECT_NE(run.output().find(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"), std::string::npos)
        << run.output();
  }
}

bool pluginHasBatches() {
  zefkeydb::Context context;
  zefkeydb::Plugin::load(context, std::string());
  return zefkeydb::Batch::available();
}

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// The progress line is redrawn at most ten times a second, whatever the
// pace of the inserts, and always ends on the final count.
TEST_F(ToolTerminal, RedrawsTheProgressAtMostTenTimesASecond) {
  if (!fileExists(kBundle)) GTEST_SKIP() << "no " << kBundle;
  const auto start = std::chrono::steady_clock::now();
  TerminalRun run(dir_.path(), std::string("add --db db --password-file pw --bundle ") + kBundle);
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.finish(), 0) << run.output();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t draws = 0;
  for (size_t pos = run.output().find("\radding ["); pos != std::string::npos;
       pos = run.output().find("\radding [", pos + 1)) {
    ++draws;
  }
  EXPECT_GE(draws, 2u) << run.output();  // the first state and the last
  // Ten a second, and the last state drawn once more when the work ends.
  EXPECT_LE(static_cast<double>(draws), 10 * seconds + 2) << run.output();
  const std::string last = run.output().substr(run.output().rfind("\radding ["));
  EXPECT_TRUE(std::regex_search(last, std::regex("\\] ([0-9]+)/\\1  [0-9.]+/s  [0-9]+:[0-9]{2} left"))) << last;
}

// A bundle interrupted while it is added: exit 128 + the signal, and with
// batches nothing of it is kept; without them the tool says how many went in.
TEST_F(ToolTerminal, InterruptedBundle) {
  if (!fileExists(kBundle)) GTEST_SKIP() << "no " << kBundle;
  const bool batches = pluginHasBatches();
  const std::pair<int, int> signals[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& [sig, status] : signals) {
    SCOPED_TRACE(sig);
    const std::string base = "bundle" + std::to_string(sig);
    ASSERT_EQ(ToolRunner(dir_).run("create --db " + base + " --password-file pw").status, 0);
    TerminalRun run(dir_.path(), "add --db " + base + " --password-file pw --bundle " + kBundle);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil("adding [")) << run.output();
    run.signal(sig);
    const int exit = run.finish();
    if (exit == 0) GTEST_SKIP() << "the bundle was in before the signal came";
    EXPECT_EQ(exit, status) << run.output();
    ToolResult list = ToolRunner(dir_).run("list --json --db " + base + " --password-file pw");
    ASSERT_EQ(list.status, 0) << list;
    const size_t kept = jsonStrings(list.out, "label").size();
    if (batches) {
      EXPECT_NE(run.output().find("nothing of the command was kept"), std::string::npos) << run.output();
      EXPECT_EQ(kept, 0u) << list;
    } else {
      const std::string said = "stopped after " + std::to_string(kept) + " change";
      EXPECT_NE(run.output().find(kept == 0 ? "nothing of the command was kept" : said), std::string::npos)
          << run.output();
    }
    EXPECT_EQ(ToolRunner(dir_).run("verify --db " + base + " --password-file pw").status, 0);
  }
}

}  // namespace
}  // namespace zeftest
