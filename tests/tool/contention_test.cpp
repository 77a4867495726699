// Writers that wait (--wait) while readers open and close the database in a
// loop: a waiting writer announces its intent and new readers stand back,
// so every writer gets the database within its wait. ZEF_CONTENTION_WRITES
// sets how many requests each writer makes (default 1; a larger mode by
// hand, e.g. 100).
#include <cstdlib>
#include <set>

#include "toolrunner.h"

namespace zeftest {
namespace {

TEST(ToolContention, WaitingWritersGetInPastLoopingReaders) {
  const int writes = countFromEnv("ZEF_CONTENTION_WRITES", 1);
  constexpr int kReaders = 4, kWriters = 8;
  TempDir dir;
  ToolRunner tool(dir);
  writeFile(dir.file("pw"), "contention password\n");
  const std::string db = " --db ./c --password-file pw";
  {
    const ToolResult created = tool.run("create" + db);
    ASSERT_EQ(created.status, 0) << created;
  }

  // Readers list until the writers are done; each writer makes its
  // requests one after another and records the status of each.
  const std::string z = "'" + ToolRunner::tool() + "'";
  std::string script = "cd '" + dir.path() + "' || exit 9\n";
  for (int r = 0; r < kReaders; ++r) {
    script += "(while [ ! -e stop ]; do " + z + " list" + db + " >/dev/null 2>&1; done) &\n";
  }
  script += "sleep 0.3\nwriters=\n";
  for (int w = 0; w < kWriters; ++w) {
    const std::string n = std::to_string(w);
    script += "(for i in $(seq " + std::to_string(writes) + "); do " + z + " request --wait 60 --label w" + n +
              "-$i --subject /CN=w" + n + "-$i --out w" + n + "-$i.csr" + db + " >/dev/null 2>>w" + n +
              ".err; echo $? >>w" + n + ".rc; done) &\nwriters=\"$writers $!\"\n";
  }
  script += "wait $writers\ntouch stop\nwait\n";
  writeFile(dir.file("run.sh"), script);
  ASSERT_EQ(runCommand("sh '" + dir.file("run.sh") + "'"), 0);

  int failed = 0;
  for (int w = 0; w < kWriters; ++w) {
    const std::string rc = readFile(dir.file("w" + std::to_string(w) + ".rc"));
    int lines = 0;
    for (size_t at = 0; at < rc.size(); at = rc.find('\n', at) + 1) {
      ++lines;
      if (rc.compare(at, 2, "0\n") != 0) ++failed;
    }
    EXPECT_EQ(lines, writes) << "writer " << w;
    EXPECT_EQ(readFile(dir.file("w" + std::to_string(w) + ".err")), "") << "writer " << w;
  }
  EXPECT_EQ(failed, 0);
  ToolResult list = tool.run("list --json --table requests" + db);
  ASSERT_EQ(list.status, 0) << list;
  const std::vector<std::string> labels = jsonStrings(list.out, "label");
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), size_t(kWriters * writes));
}

}  // namespace
}  // namespace zeftest
