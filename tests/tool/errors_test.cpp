// How zefkeydb fails: one line on stderr naming what, which file and the
// code in decimal and hex, exit status 1; usage mistakes exit 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "toolrunner.h"
#include "zef/zeffile.h"

namespace zeftest {
namespace {

// Runs the tool against prepared good and broken inputs and checks exit status, message text and
// what is left in the database. The suite setup builds one temporary directory with certificates,
// password files, a working database db and several databases that cannot be opened properly; the
// tests share it through a static pointer. Since db is shared too, a test that changes it has to
// restore it, leaving exactly ca and leaf. One test forks a child that holds the database open
// while the tool tries to use it.
class ToolErrors : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters: the PKI files come first
  // because the openssl calls and the add commands read them.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ToolRunner tool(*dir_);
    makePki(dir_->path());
    writeFile(dir_->file("pw"), "right password\n");
    writeFile(dir_->file("wrong"), "wrong password\n");
    // Holds nothing but a line end, which the tool must treat as an empty password.
    writeFile(dir_->file("empty"), "\n");
    writeFile(dir_->file("p12pw"), "p12 password\n");
    // The length is passed explicitly because the text contains zero bytes; without it the string
    // would end after three bytes. The start looks like a DER SEQUENCE of 256 bytes, but only 16
    // bytes follow the four header bytes.
    writeFile(dir_->file("junk.bin"), std::string("\x30\x82\x01\x00 not DER at all\0", 20));
    // The PEM markers are intact but @ is not a base64 character, so reading fails inside the
    // block and not for want of one.
    writeFile(dir_->file("badpem.pem"), "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    ASSERT_EQ(runCommand("cd '" + dir_->path() +
                         "' && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -out leaf.p12 -passout "
                         "file:p12pw"),
              0);
    // A valid certificate that is kept out of db, so that a case using it can fail only for the
    // reason under test, such as a label already in use.
    ASSERT_EQ(runCommand("cd '" + dir_->path() +
                         "' && openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 99 -days 30 "
                         "-out third.pem"),
              0);
    ASSERT_EQ(tool.run("create --db db --password-file pw").status, 0);
    ASSERT_EQ(tool.run("add --db db --password-file pw --label ca --cert ca.pem").status, 0);
    ASSERT_EQ(tool.run("add --db db --password-file pw --label leaf --cert leaf.pem").status, 0);
    // Tables that do not open: a directory, two names of one file, a
    // requests table with a byte too many.
    ASSERT_EQ(mkdir(dir_->file("isdir.keydb").c_str(), 0700), 0);
    // Each of these starts as a complete database, and only its requests table is spoilt below, so
    // the key table still opens and the error has to name the .reqdb file.
    for (const char* base : {"linked", "torn", "reqdir", "cut"}) {
      ASSERT_EQ(tool.run(std::string("create --db ") + base + " --password-file pw").status, 0);
    }
    ASSERT_EQ(unlink(dir_->file("linked.reqdb").c_str()), 0);
    // A hard link gives one file two names, so the tool meets its own key table again when it
    // opens the requests table.
    ASSERT_EQ(link(dir_->file("linked.keydb").c_str(), dir_->file("linked.reqdb").c_str()), 0);
    writeFile(dir_->file("torn.reqdb"), readFile(dir_->file("torn.reqdb")) + "x");
    // The 20 bytes kept here are the count quoted in the expected short read message.
    writeFile(dir_->file("cut.reqdb"), readFile(dir_->file("cut.reqdb")).substr(0, 20));
    ASSERT_EQ(unlink(dir_->file("reqdir.reqdb").c_str()), 0);
    ASSERT_EQ(mkdir(dir_->file("reqdir.reqdb").c_str(), 0700), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Static because the suite setup and teardown are static and GoogleTest makes a new fixture
  // object for each test. Owned by the suite, from SetUpTestSuite to TearDownTestSuite.
  static TempDir* dir_;
};
TempDir* ToolErrors::dir_ = nullptr;

// One command line and how it must fail. Status 1 stands for a failed operation and 2 for a usage
// mistake; message is matched anywhere in stderr, so it may be just the telling part.
struct ErrorCase {
  const char* name;
  const char* args;
  int status;
  const char* message;  // part of stderr
};

TEST_F(ToolErrors, EachFailureIsOneClearLine) {
  // Each case isolates one cause: the duplicate label comes with a new certificate, and the
  // repeated certificate with a new label. All of them must leave db unchanged, because later
  // cases and the list at the end use it. The linked tables are tried with --wait 60 and must
  // still be reported as one file, not as a database in use.
  const ErrorCase cases[] = {
      {"missing database", "list --db nowhere --password-file pw", 1,
       "open nowhere.keydb: file cannot be opened: No such file or directory (574006, 0x8C236)"},
      {"wrong password", "list --db db --password-file wrong", 1, "open db.keydb: wrong password (574016, 0x8C240)"},
      {"duplicate label", "add --db db --password-file pw --label ca --cert third.pem", 1,
       "add 'ca' to db.keydb: label already in use (574021, 0x8C245)"},
      {"rename onto a label in use", "rename --db db --password-file pw --label leaf --to ca", 1,
       "rename 'leaf' in db.keydb: label already in use (574021, 0x8C245)"},
      {"same certificate again", "add --db db --password-file pw --label again --cert ca.pem", 1,
       "already in the database"},
      {"malformed certificate", "add --db db --password-file pw --label x --cert junk.bin", 1,
       "read certificate junk.bin: "},
      {"malformed PEM certificate", "add --db db --password-file pw --label x --cert badpem.pem", 1,
       "read certificate badpem.pem: "},
      {"missing certificate file", "add --db db --password-file pw --label x --cert none.pem", 1,
       "read certificate none.pem: cannot open: No such file or directory (574006, 0x8C236)"},
      {"malformed key", "import --db db --password-file pw --label k --cert leaf.pem --key junk.bin", 1,
       "read key junk.bin: "},
      {"key of another certificate", "import --db db --password-file pw --label k --cert leaf.pem --key ca.key", 1,
       "does not belong to the certificate"},
      {"malformed CRL", "add-crl --db db --password-file pw --label c --crl junk.bin", 1, "read CRL junk.bin: "},
      {"wrong PKCS #12 password",
       "import --db db --password-file pw --label p --pkcs12 leaf.p12 --pkcs12-password-file wrong", 1,
       "read PKCS #12 file leaf.p12: wrong PKCS #12 password (579021, 0x8D5CD)"},
      {"create over an existing database", "create --db db --password-file pw", 1, "(574030, 0x8C24E)"},
      {"change on a read-only connection", "delete --db db --password-file pw --label ca --read-only", 1,
       "(571004, 0x8B67C)"},
      {"password change on a read-only connection",
       "password --db db --password-file pw --new-password-file wrong --read-only", 1, "(571004, 0x8B67C)"},
      {"no such label", "show --db db --password-file pw --label nobody", 1, "no record labelled 'nobody' (574014"},
      {"repair with the wrong password", "repair --db db --password-file wrong", 1, "574016"},
      {"no password and no terminal", "list --db db", 2, "no password given and no terminal"},
      {"password as an argument", "list --db db --password secret", 2, "never taken as an argument"},
      {"empty password file", "list --db db --password-file empty", 2, "empty password"},
      {"no new password and no terminal", "password --db db --password-file pw", 2, "no new password given"},
      {"unknown option", "list --db db --password-file pw --colour", 2, "unknown option --colour"},
      {"option of another command", "list --db db --password-file pw --to x", 2, "does not apply to 'list'"},
      {"unknown command", "frobnicate", 2, "unknown command 'frobnicate'"},
      {"bad subject", "self-sign --db db --password-file pw --label s --subject 'CN'", 2, "--subject"},
      {"key file that is a directory", "list --db isdir --password-file pw", 1,
       "open isdir.keydb: file cannot be opened: Is a directory (574006, 0x8C236)"},
      {"tables that are one file", "list --db linked --password-file pw --wait 60", 1,
       "open linked.reqdb: it is the same file as linked.keydb"},
      {"damaged requests table", "list --db torn --password-file pw", 1,
       "open torn.reqdb: file content damaged or changed; run: zefkeydb repair --db torn (574019, 0x8C243)"},
      {"requests table with a torn header", "list --db cut --password-file pw", 1,
       "open cut.reqdb: file cannot be read: short read, got 20 bytes where more were needed (574008, 0x8C238)"},
      {"requests table that is a directory", "receive --db reqdir --password-file pw --cert third.pem", 1,
       "open reqdir.reqdb: file cannot be opened: Is a directory (574006, 0x8C236)"},
      {"bad key type", "request --db db --password-file pw --label r --subject CN=x --key-type dsa --out r.pem", 2,
       "--key-type"},
  };
  ToolRunner tool(*dir_);
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = tool.run(c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
    // rfind with position 0 can match only at the start, so this tests the prefix of the message.
    EXPECT_EQ(r.err.rfind("zefkeydb: ", 0), 0u) << r;
    if (c.status == 1) {
      // The one-line rule is checked for failed operations only, not for usage mistakes.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    }
  }
  // A requests table that does not open is not passed over in silence.
  ToolResult partial = tool.run("list --db reqdir --password-file pw");
  // Listing can do without the requests table and still succeeds, whereas receive on the same
  // database fails in the table above, since it needs the request.
  EXPECT_EQ(partial.status, 0) << partial;
  EXPECT_NE(partial.err.find("warning: open reqdir.reqdb: file cannot be opened: Is a directory; its records are not "
                             "listed (574006, 0x8C236)"),
            std::string::npos)
      << partial;
  // None of the refused changes reached the database.
  ToolResult list = tool.run("list --db db --password-file pw --json");
  // Compared as a vector, so an extra, repeated or reordered label would show.
  EXPECT_EQ(jsonStrings(list.out, "label"), (std::vector<std::string>{"ca", "leaf"})) << list;
}

// A bundle is all or nothing: a certificate that does not parse is named by
// its position and line and nothing is added; --skip-bad adds the others.
TEST_F(ToolErrors, BundleIsAllOrNothingUnlessSkipBad) {
  // The order is new, malformed, already stored. The good certificate comes first, so an add that
  // stored entries as it read them would leave it behind.
  writeFile(dir_->file("mixed.pem"),
            readFile(dir_->file("third.pem")) + readFile(dir_->file("badpem.pem")) + readFile(dir_->file("ca.pem")));
  const std::string first = readFile(dir_->file("third.pem"));
  // The malformed block begins on the line after the whole of third.pem: if that file has 20
  // lines, the expected number is 21.
  const size_t badLine = 1 + static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));
  ToolRunner tool(*dir_);
  ToolResult all = tool.run("add --db db --password-file pw --json --bundle mixed.pem");
  EXPECT_EQ(all.status, 1) << all;
  EXPECT_NE(all.err.find("certificate 2 (line " + std::to_string(badLine) + ") of mixed.pem"), std::string::npos)
      << all;
  EXPECT_NE(all.err.find("nothing of the bundle was added"), std::string::npos) << all;
  // The bundle is added without --label; pending.example is the label that third.pem gets when it
  // does go in.
  EXPECT_NE(tool.run("show --db db --password-file pw --label pending.example").status, 0);

  ToolResult skip = tool.run("add --db db --password-file pw --json --skip-bad --bundle mixed.pem");
  EXPECT_EQ(skip.status, 0) << skip;
  // Three certificates, three outcomes: third.pem is added, while the malformed one and the
  // already stored ca.pem make up the other two counts. The exit status is 0 all the same.
  EXPECT_NE(skip.out.find("\"added\":1,\"skipped\":1,\"refused\":1,\"total\":3"), std::string::npos) << skip;
  EXPECT_NE(skip.err.find("skipped: read certificate 2 (line " + std::to_string(badLine) + ")"), std::string::npos)
      << skip;
  // Puts db back to ca and leaf. Otherwise third.pem would already be stored when another test
  // tries to add it.
  EXPECT_EQ(tool.run("delete --db db --password-file pw --label pending.example").status, 0);
}

// Passwords from the environment and the built-in password.
TEST_F(ToolErrors, PasswordSources) {
  ToolRunner tool(*dir_);
  // The tool inherits this variable as a child process. The value has no line end while the pw
  // file has one, so both sources must yield the same password.
  setenv("ZEF_TOOL_TEST_PASSWORD", "right password", 1);
  EXPECT_EQ(tool.run("list --db db --password-env ZEF_TOOL_TEST_PASSWORD").status, 0);
  unsetenv("ZEF_TOOL_TEST_PASSWORD");
  ToolResult unset = tool.run("list --db db --password-env ZEF_TOOL_TEST_PASSWORD");
  // An unset variable counts as a usage mistake, not as an empty password.
  EXPECT_EQ(unset.status, 2) << unset;

  // Uses a database of its own, since db has to keep its password for the other tests.
  ToolResult create = tool.run("create --db open --no-password");
  EXPECT_EQ(create.status, 0) << create;
  EXPECT_NE(create.err.find("not protected"), std::string::npos) << create;
  EXPECT_EQ(tool.run("add --db open --no-password --label ca --cert ca.pem").status, 0);
  // A database made without a password must refuse a given one instead of ignoring it.
  ToolResult other = tool.run("list --db open --password-file pw");
  EXPECT_NE(other.err.find("wrong password (574016"), std::string::npos) << other;
}

// A database held by another process is tried until --wait runs out.
TEST_F(ToolErrors, HeldDatabaseFailsAfterTheWait) {
  // Two pipes order the processes: over ready the child reports that it holds the file, and
  // closing release tells it to let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const std::string keyFile = dir_->file("db.keydb");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The child must drop its copy of the write end, or its read below would never see end of
    // file.
    close(release[1]);
    int fd = -1;
    int lockError = 0;
    // The descriptor is left open on purpose: the child keeps hold of the file until it exits.
    char c = zef_openExclusive(fd, keyFile, O_RDWR, 0, &lockError) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    while (read(release[0], &c, 1) > 0) {
    }
    // _exit skips the exit handlers and stdio buffers copied from the test process by fork.
    _exit(0);
  }
  // With this copy closed, a child that dies before writing makes the read below return 0 instead
  // of blocking.
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  ToolRunner tool(*dir_);
  // One reading and one writing command, with a short wait and with none; both must end in the
  // same message.
  for (const char* args : {"list --db db --password-file pw --wait 0.3",
                           "add --db db --password-file pw --label held --cert third.pem --wait 0"}) {
    SCOPED_TRACE(args);
    ToolResult r = tool.run(args);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("zefkeydb: db is in use by another process; try --wait SECONDS (574010, 0x8C23A)"),
              std::string::npos)
        << r;
  }
  // Closes the last write end, so the child's read returns 0 and the child exits.
  close(release[1]);
  int status = 0;
  // The child must be gone before the final list, which shows that the database opens again once
  // released.
  waitpid(child, &status, 0);
  close(ready[0]);
  EXPECT_EQ(tool.run("list --db db --password-file pw").status, 0);
}

// The trace gets the plug-in's load line and never the password.
TEST_F(ToolErrors, TraceHasTheLoadLineAndNoPassword) {
  ToolRunner tool(*dir_);
  ToolResult r = tool.run("list --db db --password-file pw --trace trace.log");
  ASSERT_EQ(r.status, 0) << r;
  const std::string trace = readFile(dir_->file("trace.log"));
  // Finding the load line also proves that the trace was written; in an empty file the missing
  // password would mean nothing.
  EXPECT_NE(trace.find("libzef8dbfl_64.so"), std::string::npos);
  EXPECT_NE(trace.find("comp=0x8"), std::string::npos);
  EXPECT_EQ(trace.find("right password"), std::string::npos);
  EXPECT_EQ(r.out.find("right password"), std::string::npos);
}

}  // namespace
}  // namespace zeftest
