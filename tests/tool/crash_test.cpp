// zefkeydb killed (SIGKILL) in the middle of add, delete, rename and the
// compaction at exit: afterwards verify passes, or repair makes it pass, and
// no record committed before the kill is lost. And password killed at any
// moment: the database opens with exactly one of the two passwords, and the
// stored private key decrypts with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "toolrunner.h"

namespace zeftest {
namespace {

struct CrashCase {
  const char* name;
  const char* args;                // the command that is killed
  const char* marker;              // trace text after which the kill comes
  std::set<std::string> kept;      // labels that must survive
  std::set<std::string> optional;  // labels that may or may not be there
  bool exactlyOneOptional;         // a rename: old or new label, not both, not neither
};

std::set<std::string> labelsOf(const std::string& json) {
  std::vector<std::string> v = jsonStrings(json, "label");
  return std::set<std::string>(v.begin(), v.end());
}

// Starts the tool in dir; its trace goes to dir/crash.trace.
pid_t startTool(const TempDir& dir, const std::string& args) {
  const std::string command = "cd '" + dir.path() + "' && exec " + ToolRunner::tool() + " " + args +
                              " --trace crash.trace </dev/null >/dev/null 2>&1";
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits until the trace shows the marker (or the tool ended by itself).
bool waitForMarker(const TempDir& dir, pid_t pid, const std::string& marker) {
  const std::string trace = dir.file("crash.trace");
  for (int i = 0; i < 200000; ++i) {
    if (fileExists(trace) && readFile(trace).find(marker) != std::string::npos) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

TEST(ToolCrash, KilledCommandsLoseNothingCommitted) {
  TempDir dir;
  ToolRunner tool(dir);
  makePki(dir.path());
  ASSERT_EQ(runCommand("cd '" + dir.path() +
                       "' && openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 99 -days 30 "
                       "-out third.pem"),
            0);
  writeFile(dir.file("pw"), "crash password\n");
  const std::string db = " --db db --password-file pw";
  ASSERT_EQ(tool.run("create --db template --password-file pw").status, 0);
  ASSERT_EQ(tool.run("add --db template --password-file pw --label ca --cert ca.pem").status, 0);
  ASSERT_EQ(tool.run("add --db template --password-file pw --label leaf --cert leaf.pem").status, 0);

  const CrashCase cases[] = {
      {"add",
       "add --db db --password-file pw --label third --cert third.pem",
       " insertKey\n",
       {"ca", "leaf"},
       {"third"},
       false},
      {"delete", "delete --db db --password-file pw --label leaf", " deleteKeyByIndex\n", {"ca"}, {"leaf"}, false},
      {"rename",
       "rename --db db --password-file pw --label leaf --to renamed",
       " updateKeyByIndex\n",
       {"ca"},
       {"leaf", "renamed"},
       true},
      {"compaction at exit", "delete --db db --password-file pw --label ca", " purge\n", {"leaf"}, {"ca"}, false},
  };
  const int delaysMicros[] = {0, 100, 300, 1000, 2000, 5000, 10000};
  for (const CrashCase& c : cases) {
    for (int delay : delaysMicros) {
      SCOPED_TRACE(std::string(c.name) + ", killed " + std::to_string(delay) + " us after the marker");
      for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
        std::filesystem::copy_file(dir.file(std::string("template") + suffix), dir.file(std::string("db") + suffix),
                                   std::filesystem::copy_options::overwrite_existing);
      }
      (void)std::remove(dir.file("crash.trace").c_str());  // absent before the first run
      pid_t pid = startTool(dir, c.args);
      ASSERT_GT(pid, 0);
      const bool marked = waitForMarker(dir, pid, c.marker);
      if (marked) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(pid, SIGKILL);
      }
      int status = 0;
      waitpid(pid, &status, 0);

      ToolResult verify = tool.run("verify" + db);
      if (verify.status != 0) {
        ToolResult repair = tool.run("repair" + db);
        EXPECT_EQ(repair.status, 0) << "verify:\n" << verify << "\nrepair:\n" << repair;
        verify = tool.run("verify" + db);
        EXPECT_EQ(verify.status, 0) << verify;
      }
      ToolResult list = tool.run("list --json" + db);
      ASSERT_EQ(list.status, 0) << list;
      const std::set<std::string> labels = labelsOf(list.out);
      size_t optionalSeen = 0;
      for (const auto& l : c.kept) {
        EXPECT_EQ(labels.count(l), 1u) << l << " lost\n" << list.out;
      }
      for (const auto& l : labels) {
        EXPECT_TRUE(c.kept.count(l) != 0 || c.optional.count(l) != 0) << l << " appeared\n" << list.out;
        optionalSeen += c.optional.count(l);
      }
      if (c.exactlyOneOptional) {
        EXPECT_EQ(optionalSeen, 1u) << list.out;
      }
    }
  }
}

TEST(ToolCrash, KilledPasswordChangeLeavesOnePassword) {
  TempDir dir;
  ToolRunner tool(dir);
  makePki(dir.path());
  writeFile(dir.file("pw"), "crash password\n");
  writeFile(dir.file("pw2"), "the new password\n");
  writeFile(dir.file("p12pw"), "transfer secret\n");
  ASSERT_EQ(tool.run("create --db template --password-file pw").status, 0);
  ASSERT_EQ(tool.run("import --db template --password-file pw --label leaf --cert leaf.pem --key leaf.key").status, 0);
  ASSERT_EQ(tool.run("add --db template --password-file pw --label ca --cert ca.pem").status, 0);

  int oldOnes = 0, newOnes = 0, repaired = 0;
  for (int delay : {0, 1000, 10000, 40000, 80000, 160000}) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " us after the batch began");
    for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
      std::filesystem::copy_file(dir.file(std::string("template") + suffix), dir.file(std::string("db") + suffix),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    (void)std::remove(dir.file("crash.trace").c_str());  // absent before the first run
    pid_t pid = startTool(dir, "password --db db --password-file pw --new-password-file pw2");
    ASSERT_GT(pid, 0);
    if (waitForMarker(dir, pid, " beginBatch\n")) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);

    // A read-write command finishes or undoes what the kill left; repair
    // with both passwords where that is not enough.
    std::string opening;
    for (int attempt = 0; attempt < 2 && opening.empty(); ++attempt) {
      if (attempt == 1) {
        ++repaired;
        ToolResult repair = tool.run("repair --db db --password-file pw --new-password-file pw2");
        EXPECT_EQ(repair.status, 0) << repair;
      }
      int opens = 0;
      for (const char* p : {"pw", "pw2"}) {
        if (tool.run(std::string("label --db db --password-file ") + p).status == 0) {
          ++opens;
          opening = p;
        }
      }
      EXPECT_LE(opens, 1) << "both passwords open the database";
    }
    ASSERT_FALSE(opening.empty()) << "no password opens the database";
    (opening == "pw" ? oldOnes : newOnes)++;
    const std::string db = " --db db --password-file " + opening;
    ToolResult list = tool.run("list --json" + db);
    ASSERT_EQ(list.status, 0) << list;
    EXPECT_EQ(labelsOf(list.out), (std::set<std::string>{"ca", "leaf"})) << list.out;
    ToolResult out =
        tool.run("export --label leaf --with-key --out leaf-out.pem --force --pkcs12-password-file p12pw" + db);
    EXPECT_EQ(out.status, 0) << "the private key does not decrypt with the password that opens: " << out;
  }
  std::printf("password killed: %d with the old password, %d with the new, %d needed repair\n", oldOnes, newOnes,
              repaired);
}

}  // namespace
}  // namespace zeftest
