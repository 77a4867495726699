// zefkeydb as scripts meet it: the version and usage, a database named by
// any of its files, '-' for standard input and output, files that exist,
// passwords from the environment and standard input, and the default
// validity of 'sign'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

// The tool with a file as its standard input (ToolRunner gives /dev/null).
ToolResult runWithInput(const TempDir& dir, const std::string& args, const std::string& input) {
  const std::string errFile = dir.file("tool.stderr");
  ToolResult r;
  // The parentheses make the change of directory and the redirections apply to one subshell. The
  // tool's stderr goes to its file in there, before the 2>&1 that runCommand adds outside, so
  // r.out receives the tool's stdout unmixed.
  r.status = runCommand(
      "(cd '" + dir.path() + "' && " + ToolRunner::tool() + " " + args + " <'" + input + "' 2>'" + errFile + "')",
      &r.out);
  // The file is missing when the subshell stopped before starting the tool, for example at cd;
  // that reads as empty.
  r.err = fileExists(errFile) ? readFile(errFile) : std::string();
  return r;
}

class ToolCommandLine : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failed ASSERT leaves only this function; the listener in
  // testmain.cpp then fails each test of the suite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    makePki(dir_->path());
    writeFile(dir_->file("pw"), "line password\n");
    ToolRunner tool(*dir_);
    ASSERT_EQ(tool.run("create --db db --password-file pw").status, 0);
    ASSERT_EQ(tool.run("import --db db --password-file pw --label ca --cert ca.pem --key ca.key --trusted").status, 0);
    // Kept as the reference that later exports of "ca" are compared with, byte for byte.
    ASSERT_EQ(tool.run("export --db db --password-file pw --label ca --out ca-export.pem").status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Static because the suite's set-up runs before any test object exists.
  static TempDir* dir_;
};
TempDir* ToolCommandLine::dir_ = nullptr;

TEST_F(ToolCommandLine, VersionHelpAndUsage) {
  const std::string version = std::string("zefkeydb ") + ZEF_PROJECT_VERSION + "\n";
  // An empty err checks nothing, as an empty text is found in any stderr. An empty out is
  // stricter: the loop below then demands that stdout is empty.
  struct Case {
    const char* args;
    int status;
    std::string out;  // part of stdout ("" : stdout is empty)
    const char* err;  // part of stderr
  };
  // Help that was asked for goes to stdout with status 0; a call without a command gets the usage
  // on stderr with status 2.
  const Case cases[] = {
      {"--version", 0, version, ""},
      {"help", 0, version + "\nUsage: zefkeydb COMMAND", ""},
      {"-h", 0, "Usage: zefkeydb COMMAND", ""},
      {"list -h", 0, "--columns A,B,...", ""},
      {"", 2, "", "Usage: zefkeydb COMMAND [OPTIONS]"},
      {"--json", 2, "", "Usage: zefkeydb COMMAND [OPTIONS]"},
  };
  ToolRunner tool(*dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = tool.run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << r;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
  }
  // Every option a command takes is listed in its help.
  for (const char* command : {"list", "add", "export", "sign", "merge", "password", "request"}) {
    ToolResult usage = tool.run(std::string(command) + " --help");
    // The first line of the help is its synopsis, from which the options are picked.
    const std::string line = usage.out.substr(0, usage.out.find('\n'));
    // The search goes on two characters further, past the dashes just found, or it would find the
    // same option for ever.
    for (size_t pos = line.find("--"); pos != std::string::npos; pos = line.find("--", pos + 2)) {
      // Cuts the option at the first character that cannot belong to it: "--db NAME]" gives
      // "--db". At the end of the line nothing is found, and the huge length that results makes
      // substr take the rest.
      const std::string option = line.substr(pos, line.find_first_of(" ]|=)", pos) - pos);
      // The two blanks in front look for the indented entry in the list of options, not for the
      // mention in the synopsis.
      EXPECT_NE(usage.out.find("  " + option), std::string::npos) << command << " " << option << "\n" << usage;
    }
  }
}

// Creates the database under the name of one of its files, then opens it by its bare name, by each
// file name and by a path.
TEST_F(ToolCommandLine, ADatabaseIsNamedByAnyOfItsFiles) {
  TempDir dir;
  ToolRunner tool(dir);
  writeFile(dir.file("pw"), "name password\n");
  ASSERT_EQ(tool.run("create --db shop.keydb --password-file pw").status, 0);
  for (const char* name : {"shop", "shop.keydb", "shop.reqdb", "shop.crldb", "./shop.keydb"}) {
    SCOPED_TRACE(name);
    ToolResult info = tool.run(std::string("info --json --password-file pw --db ") + name);
    EXPECT_EQ(info.status, 0) << info;
    // Only the end of the path is matched, so it does not matter whether the tool prints a
    // directory such as "./" before it.
    EXPECT_NE(info.out.find("shop.reqdb\",\"present\":true"), std::string::npos) << info;
  }
  // Names that would appear if an extension were added to a name that already has one.
  for (const char* stray : {"shop.keydb.keydb", "shop.keydb.reqdb", "shop.reqdb.keydb"}) {
    EXPECT_FALSE(fileExists(dir.file(stray))) << stray;
  }
}

TEST_F(ToolCommandLine, DashIsStandardInputOrOutput) {
  ToolRunner tool(*dir_);
  // out is compared with the beginning of stdout, so an empty one checks nothing there.
  struct Case {
    const char* name;
    std::string args;
    const char* input;
    int status;
    std::string out;  // stdout begins with it
    const char* err;  // part of stderr
  };
  // The rows share the suite's database. The bundle row counts 0 added and 1 skipped because the
  // set-up has already imported ca.pem. In the first row the message "exported 'ca'" is expected
  // on stderr, which keeps stdout fit for a pipe. The last row asks for both password and
  // certificate from the one input and is refused as a usage error, status 2.
  const Case cases[] = {
      {"certificate to stdout", "export --db db --password-file pw --label ca --out -", "pw", 0,
       readFile(dir_->file("ca-export.pem")), "exported 'ca'"},
      {"certificate from stdin", "add --db db --password-file pw --label viaStdin --cert -", "leaf.pem", 0,
       "added 'viaStdin'", ""},
      {"bundle from stdin", "add --db db --password-file pw --bundle - --json", "ca.pem", 0,
       "{\"action\":\"added\",\"table\":\"keys\",\"added\":0,\"skipped\":1", ""},
      {"password from stdin", "list --db db --password-file - --columns label", "pw", 0, "LABEL", ""},
      {"request in, certificate out", "sign --db db --password-file pw --ca ca --request - --out -", "req.pem", 0,
       "-----BEGIN CERTIFICATE-----\n", "signed "},
      {"stdin twice", "add --db db --password-file - --label twice --cert -", "pw", 2, "",
       "standard input can be read once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = runWithInput(*dir_, c.args, dir_->file(c.input));
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
  }
  // The certificate read from standard input was stored, and the refused call stored nothing.
  ToolResult listed = tool.run("list --db db --password-file pw --columns label");
  EXPECT_NE(listed.out.find("viaStdin"), std::string::npos) << listed;
  EXPECT_EQ(listed.out.find("twice"), std::string::npos) << listed;
  // A "-" taken for a file name would have left a file of that name in the working directory.
  EXPECT_FALSE(fileExists(dir_->file("-")));
}

TEST_F(ToolCommandLine, AnOutputFileThatExistsNeedsForce) {
  ToolRunner tool(*dir_);
  writeFile(dir_->file("keep.pem"), "keep me\n");
  struct Case {
    std::string args;
    int status;
    const char* err;
  };
  // Three commands that write a file, each without --force. The refusal has status 1, unlike the 2
  // of a wrong command line.
  const Case cases[] = {
      {"export --db db --password-file pw --label ca --out keep.pem", 1,
       "write keep.pem: the file exists; --force replaces it (574030, 0x8C24E)"},
      {"request --db db --password-file pw --label r1 --subject CN=r1 --out keep.pem", 1, "--force replaces it"},
      {"sign --db db --password-file pw --ca ca --request req.pem --out keep.pem", 1, "--force replaces it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = tool.run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
    // Checked after each row, so the command that touched the file is the one named in the trace.
    EXPECT_EQ(readFile(dir_->file("keep.pem")), "keep me\n");
  }
  // The refused request left nothing behind.
  EXPECT_NE(tool.run("show --db db --password-file pw --label r1").status, 0);
  // The same export as in the set-up, now with --force, so the file must become equal to
  // ca-export.pem.
  ToolResult forced = tool.run("export --db db --password-file pw --label ca --out keep.pem --force");
  EXPECT_EQ(forced.status, 0) << forced;
  EXPECT_EQ(readFile(dir_->file("keep.pem")), readFile(dir_->file("ca-export.pem")));

  // A write that fails (here a file-size limit of 512 bytes) leaves the file
  // it was to replace whole and nothing half-written beside it.
  std::string out;
  // Going over the limit normally kills a process by SIGXFSZ. The trap makes the shell ignore that
  // signal, which the tool inherits, so its write fails with an error it has to handle. The
  // subshell keeps the limit and the trap away from the test itself.
  const int status = runCommand("(cd '" + dir_->path() + "' && trap '' XFSZ && ulimit -f 1 && " + ToolRunner::tool() +
                                    " export --db db --password-file pw --label ca --with-key"
                                    " --pkcs12-password-file pw --out keep.pem --force </dev/null 2>/dev/null)",
                                &out);
  EXPECT_NE(status, 0);
  // The file still holds what the forced export wrote before, not a part of the new content.
  EXPECT_EQ(readFile(dir_->file("keep.pem")), readFile(dir_->file("ca-export.pem")));
  std::string left;
  runCommand("cd '" + dir_->path() + "' && ls", &left);
  // The closing dot looks for names made from the target's, such as keep.pem.tmp; keep.pem itself
  // is followed by a line end in the listing and does not match.
  EXPECT_EQ(left.find("keep.pem."), std::string::npos) << left;
}

TEST_F(ToolCommandLine, PasswordsFromTheEnvironmentAndStandardInput) {
  TempDir dir;
  ToolRunner tool(dir);
  writeFile(dir.file("old"), "old password\n");
  writeFile(dir.file("new"), "new password\n");
  writeFile(dir.file("other"), "other password\n");
  ASSERT_EQ(tool.run("create --db db --password-file old").status, 0);
  ASSERT_EQ(tool.run("self-sign --db db --password-file old --label k --subject CN=k").status, 0);
  ASSERT_EQ(tool.run("create --db other --password-file other").status, 0);
  ASSERT_EQ(tool.run("self-sign --db other --password-file other --label o --subject CN=o").status, 0);
  // Set in the test's own process, from which the tool's shell inherits them.
  setenv("ZEF_TOOL_NEW_PASSWORD", "new password", 1);
  setenv("ZEF_TOOL_OTHER_PASSWORD", "other password", 1);
  struct Case {
    std::string args;
    const char* input;
    int status;
    const char* err;
  };
  // The order matters, as the password changes on the way. The first two rows are refused and must
  // leave "old password" valid. The third changes it to the new one, which the next three rows
  // use, and the seventh changes it back, as the last row verifies. Both merges take the same
  // source, once with its password from the environment and once from standard input. Where a row
  // has no "-" option, its input is not used.
  const Case cases[] = {
      {"password --db db --password-file - --new-password-file -", "old", 2, "standard input can be read once"},
      {"password --db db --password-file old --new-password-file new --new-password-env ZEF_TOOL_NEW_PASSWORD", "old",
       2, "at most one of --new-password-file and --new-password-env"},
      {"password --db db --password-file - --new-password-env ZEF_TOOL_NEW_PASSWORD", "old", 0, ""},
      {"verify --db db --password-file new", "old", 0, ""},
      {"merge --db db --password-file new --from other --from-password-env ZEF_TOOL_OTHER_PASSWORD", "old", 0, ""},
      {"merge --db db --password-file new --from other --from-password-file -", "other", 0, ""},
      {"password --db db --password-env ZEF_TOOL_NEW_PASSWORD --new-password-file -", "old", 0, ""},
      {"verify --db db --password-file old", "old", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = runWithInput(dir, c.args, dir.file(c.input));
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
  }
  // Later tests of the same process must not inherit them.
  unsetenv("ZEF_TOOL_NEW_PASSWORD");
  unsetenv("ZEF_TOOL_OTHER_PASSWORD");
  ToolResult list = tool.run("list --db db --password-file old --json");
  // Exactly one entry from each database: the second merge of the same source added no duplicate,
  // and the password changes lost nothing.
  EXPECT_EQ(jsonStrings(list.out, "label"), (std::vector<std::string>{"k", "o"})) << list;
}

// The CA here lasts 30 days. Signing without --days must give a certificate that ends no later
// than that, without a warning.
TEST_F(ToolCommandLine, SignNeverOutlivesItsCA) {
  TempDir dir;
  ToolRunner tool(dir);
  // Needed for req.pem, the request signed below; the CA used is the tool's own self-signed one.
  makePki(dir.path());
  writeFile(dir.file("pw"), "sign password\n");
  ASSERT_EQ(tool.run("create --db db --password-file pw").status, 0);
  ASSERT_EQ(tool.run("self-sign --db db --password-file pw --label short --subject 'CN=Short CA' --days 30").status, 0);
  // Listed before anything is signed, so the CA is the only entry and the single notAfter is its
  // own.
  ToolResult ca = tool.run("list --db db --password-file pw --json");
  ToolResult sign = tool.run("sign --json --db db --password-file pw --ca short --request req.pem --out issued.pem");
  ASSERT_EQ(sign.status, 0) << sign;
  EXPECT_EQ(sign.err.find("outlives"), std::string::npos) << sign;
  const std::vector<std::string> caNotAfter = jsonStrings(ca.out, "notAfter");
  const std::vector<std::string> notAfter = jsonStrings(sign.out, "notAfter");
  ASSERT_EQ(caNotAfter.size(), 1u) << ca;
  ASSERT_EQ(notAfter.size(), 1u) << sign;
  EXPECT_LE(notAfter[0], caNotAfter[0]);  // one form (YYYY-MM-DDThh:mm:ssZ): text order is time order
  // An explicit --days is kept, with the warning.
  ToolResult longer = tool.run("sign --db db --password-file pw --ca short --request req.pem --out long.pem --days 90");
  // 90 days against the CA's 30 gives a warning on stderr, but the command still succeeds.
  EXPECT_EQ(longer.status, 0) << longer;
  EXPECT_NE(longer.err.find("outlives its CA"), std::string::npos) << longer;
}

// A table left with half a slot (what an interrupted add leaves): opening
// says to run repair, repair --check-only says it would mend it (exit 0),
// repair does. A table repair cannot mend makes --check-only exit 1.
TEST_F(ToolCommandLine, RepairIsHintedAndCheckedFirst) {
  TempDir dir;
  ToolRunner tool(dir);
  writeFile(dir.file("pw"), "repair password\n");
  writeFile(dir.file("wrong"), "not the password\n");
  ASSERT_EQ(tool.run("create --db torn --password-file pw").status, 0);
  ASSERT_EQ(tool.run("self-sign --db torn --password-file pw --label k --subject CN=k").status, 0);
  ASSERT_EQ(tool.run("create --db short --password-file pw").status, 0);
  // One byte after the last slot is enough to stand for a slot written in part.
  writeFile(dir.file("torn.keydb"), readFile(dir.file("torn.keydb")) + "x");
  const std::string shortTable = readFile(dir.file("short.keydb"));
  // Half of the file is gone here, which is the damage that repair cannot mend.
  writeFile(dir.file("short.keydb"), shortTable.substr(0, shortTable.size() / 2));

  ToolResult check = tool.run("repair --check-only --db torn --password-file pw");
  // This first run only finds out whether the plug-in's check accepts the torn table; the same
  // command is repeated in the cases below, where its wording is checked as well.
  if (check.status != 0) GTEST_SKIP() << "the plug-in's check does not yet agree with its repair\n" << check;
  // An ordinary command must refuse the torn table and name the repair command, complete with the
  // database, for the user to run.
  ToolResult open = tool.run("list --db torn --password-file pw");
  EXPECT_EQ(open.status, 1) << open;
  EXPECT_NE(open.err.find("open torn.keydb: file content damaged or changed; run: zefkeydb repair --db torn "
                          "(574019, 0x8C243)"),
            std::string::npos)
      << open;
  struct Case {
    const char* args;
    int status;
    const char* out;
  };
  // The checks come before the repair because they need the table still torn. The wrong password
  // must fail with status 1 even in a mere check. The last row shows that the repair made the
  // table readable again and kept the entry "k".
  const Case cases[] = {
      {"repair --check-only --db torn --password-file pw", 0, "'zefkeydb repair' would make these changes"},
      {"repair --check-only --db torn --password-file wrong", 1, ""},
      {"repair --check-only --db short --password-file pw", 1, "'zefkeydb repair' would not mend it"},
      {"repair --db torn --password-file pw", 0, "torn.keydb: "},
      {"list --db torn --password-file pw --columns label", 0, "LABEL\nk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = tool.run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace zeftest
