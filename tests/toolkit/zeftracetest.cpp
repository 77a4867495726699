// The trace: line format, masks, thread safety, and that a password never
// reaches a trace line; exceptions' text and their trace record.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefcrypto.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zefpassword.h"
#include "zef/zeftrace.h"

namespace {

// Checks the trace, and the exceptions that write to it. The TraceCapture fixture replaces the
// process-wide default trace with one that takes every component and level and writes to a string
// stream. Records written directly, by a ZEFTraceScope or by an exception's trace() therefore all
// end up in out_, where tests split them with lines() and match them against kLine or fixed text.
// The tests without the fixture check the text and parts of exceptions and a trace that appends to
// a file.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Points the process's default trace at a string stream for one test.
class TraceCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ZEFTrace::s_defaultTracePtr;
    trace_.setOutputStream(&out_);
    trace_.setComponentMask(zef_trace::kAll);
    trace_.setLevelMask(zef_trace::kAll);
    trace_.setEnabled(true);
    // Set last, so the trace is fully configured once other code can reach it through the default
    // pointer.
    ZEFTrace::s_defaultTracePtr = &trace_;
  }
  // The default must be put back before the fixture goes, or it would point at a destroyed trace_.
  // gtest runs TearDown even after a fatal failure in the test body.
  void TearDown() override { ZEFTrace::s_defaultTracePtr = saved_; }

  ZEFTrace trace_;
  std::ostringstream out_;

 private:
  ZEFTrace* saved_ = nullptr;
};

// A UTC time to the microsecond, the thread, component and level in upper-case hex, then path:line
// and the text. The path may hold no spaces.
const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z tid=\d+ comp=0x[0-9A-F]+ level=0x[0-9A-F]+ \S+:\d+ .*$)");

TEST_F(TraceCapture, OneLinePerRecordInTheDocumentedForm) {
  trace_.write(zef_trace::kComponentDB, "./dbfile/src/filedbmanager", 120, zef_trace::kLevelEntry, "insertKey");
  // The text is 10 bytes with a newline and a trailing NUL, so its length is passed explicitly.
  // Both bytes must come out escaped, as \x0a and \x00, to keep one record on one line.
  trace_.write(zef_trace::kComponentToolkit, "./x", 7, zef_trace::kLevelInfo, std::string("two\nlines\0", 10).data(),
               10);
  { ZEFTraceScope scope(zef_trace::kComponentDB, "./dbfile/src/filedbiterator", 33, "getNext"); }
  std::vector<std::string> got = lines(out_.str());
  // Two direct writes, plus one record when the scope is entered and one when it is left.
  ASSERT_EQ(got.size(), 4u) << out_.str();
  for (const std::string& l : got) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  EXPECT_NE(got[0].find(" comp=0x8 level=0x80000000 ./dbfile/src/filedbmanager:120 insertKey"), std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(" ./x:7 two\\x0alines\\x00"), std::string::npos) << got[1];
  // Both scope records carry the line given to the constructor; only the level tells entry
  // (0x80000000) from exit (0x40000000).
  EXPECT_NE(got[2].find("level=0x80000000 ./dbfile/src/filedbiterator:33 getNext"), std::string::npos);
  EXPECT_NE(got[3].find("level=0x40000000 ./dbfile/src/filedbiterator:33 getNext"), std::string::npos);
}

TEST_F(TraceCapture, WritesOnlyWhatTheEnabledFlagAndMasksTake) {
  // A record is written only if the trace is enabled and both masks contain its bits. The record
  // is always a DB warning, so a toolkit-only component mask drops it, and so does a level mask of
  // exit and info.
  struct Case {
    bool enabled;
    uint32_t componentMask, levelMask;
    bool written;
  } const cases[] = {
      {true, zef_trace::kAll, zef_trace::kAll, true},
      {false, zef_trace::kAll, zef_trace::kAll, false},
      {true, zef_trace::kComponentToolkit, zef_trace::kAll, false},
      {true, zef_trace::kAll, zef_trace::kLevelExit | zef_trace::kLevelInfo, false},
      {true, zef_trace::kComponentDB, zef_trace::kLevelWarning, true},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that output from an earlier one cannot pass for this one's.
    out_.str("");
    trace_.setEnabled(c.enabled);
    trace_.setComponentMask(c.componentMask);
    trace_.setLevelMask(c.levelMask);
    trace_.write(zef_trace::kComponentDB, "./p", 1, zef_trace::kLevelWarning, ZEFString("text"));
    EXPECT_EQ(!out_.str().empty(), c.written) << c.enabled << " " << c.componentMask << " " << c.levelMask;
  }
}

TEST_F(TraceCapture, RecordsFromManyThreadsStayWhole) {
  const int kThreads = 8, kRecords = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread repeats a letter of its own 100 times; thread 2 writes "thread 2 " and then
      // 100 times c.
      const std::string text = "thread " + std::to_string(t) + " " + std::string(100, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        trace_.write(zef_trace::kComponentDB, "./t", i, zef_trace::kLevelInfo, text.data(), text.size());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> got = lines(out_.str());
  // 8 threads with 200 records each must give exactly 1600 lines, so none was lost, split or run
  // together.
  ASSERT_EQ(got.size(), size_t(kThreads * kRecords));
  // \2{99} asks for the captured letter 99 more times, 100 in all. Text from another thread mixed
  // into the run breaks the match.
  const std::regex body(R"(.* thread (\d) ([a-h])\2{99}$)");
  for (const std::string& l : got) ASSERT_TRUE(std::regex_match(l, kLine) && std::regex_match(l, body)) << l;
}

TEST_F(TraceCapture, PasswordBytesNeverReachTheTrace) {
  const std::string secret = "Qz7-not-in-any-trace";
  // The password is copied, assigned, digested and put into a connect info while the trace takes
  // everything, so a record showing it on any of these ways would be found below.
  ZEFPasswordEncryptor password{ZEFString(secret)};
  ZEFPasswordEncryptor copy(password);  // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
  ZEFPasswordEncryptor assigned;
  assigned = copy;
  EXPECT_TRUE(assigned == password);
  {
    ZEFTraceScope scope(zef_trace::kComponentDB, "./test", __LINE__, "hashing");
    auto d = ZEFAlgorithmFactory::getDefault().makeKeyedDigest48(assigned);
    d->update(password);
    d->finish();
    auto m = ZEFAlgorithmFactory::getDefault().makeMD5();
    m->update(copy);
    m->finish();
  }
  ZEFString image;
  ZEFDBConnectInfo::STRING info("db", image, password, 0, 1);
  std::unique_ptr<ZEFDBConnectInfo> infoCopy(info.copy());
  infoCopy->setLogicalDBPassword(ZEFDBDefaults::defaultDBPassword());
  try {
    throw ZEFDBException("./dbfile/src/filedbheaderv6", 42, zef_err::kWrongPassword);
  } catch (const ZEFException& e) {
    e.trace();
  }
  // Names the trace explicitly, where trace() above goes to the default; in this fixture both are
  // the same object.
  ZEFException(__FILE__, __LINE__, zef_err::kCrypto, "keyed digest", 5).trace(&trace_);

  const std::string all = out_.str();
  // Finding no password in an empty trace would prove nothing.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find(secret), std::string::npos);
  // The first 8 characters are searched for too, to catch a password that was written cut short.
  EXPECT_EQ(all.find(secret.substr(0, 8)), std::string::npos);
  // Nor the built-in password.
  ZEFBuffer builtIn = ZEFDBDefaults::defaultDBPassword().clearBytes();
  // Checked before the search because an empty string is found at position 0 of any text, which
  // would look like a leak.
  EXPECT_EQ(builtIn.getLength(), 10u);
  EXPECT_EQ(all.find(std::string(reinterpret_cast<const char*>(builtIn.getData()), builtIn.getLength())),
            std::string::npos);
}

TEST(ExceptionText, WhatShowsCodeInDecimalAndHexMessageAndSystemError) {
  // The message and the system error each appear only when there is one. An empty message leaves
  // out the colon, and a system error given as 0 is still shown, without a text, unlike one that
  // was not given.
  struct Case {
    ZEFException e;
    std::string what;
  } const cases[] = {
      {ZEFDBException("./p", 1, zef_err::kWrongPassword), "574016 (0x8C240)"},
      {ZEFDBException("./p", 1, zef_err::kInvalidArgument, "args cannot be NULL"),
       "571002 (0x8B67A): args cannot be NULL"},
      {ZEFDBException("./p", 1, zef_err::kFileOpen, "zef_openExclusive(/x/k.keydb)", 2),
       "574006 (0x8C236): zef_openExclusive(/x/k.keydb) [system error 2: No such file or directory]"},
      {ZEFDBException("./p", 1, zef_err::kFileRead, "", 0), "574008 (0x8C238) [system error 0]"},
      {ZEFException("./p", 1, zef_err::kLibraryLoad, "cannot load"), "579030 (0x8D5D6): cannot load"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(c.e.what()), c.what);
}

TEST(ExceptionText, KeepsItsPartsAndClass) {
  ZEFDBException e("./dbfile/src/filedbbinaryfile", 77, zef_err::kFileLocked, "zef_openExclusive(/a)", 11);
  // Everything is read through the base class, so the name ZEFDBException must survive handling as
  // a ZEFException.
  const ZEFException& base = e;
  EXPECT_EQ(base.getError(), zef_err::kFileLocked);
  EXPECT_EQ(base.getSourcePath(), "./dbfile/src/filedbbinaryfile");
  EXPECT_EQ(base.getLine(), 77);
  EXPECT_EQ(base.getMessage(), "zef_openExclusive(/a)");
  EXPECT_TRUE(base.hasSystemError());
  EXPECT_EQ(base.getSystemError(), 11);
  EXPECT_STREQ(base.getClassName(), "ZEFDBException");
  EXPECT_STREQ(zef_errorText(zef_err::kFileLocked), "file held by another process");
  EXPECT_STREQ(zef_errorText(zef_err::kWrongPassword), "wrong password");
  // A code without a text of its own gives a fixed string, not null.
  EXPECT_STREQ(zef_errorText(1), "unknown error");
}

TEST_F(TraceCapture, ExceptionTraceIsOneWarningRecordAtItsOrigin) {
  // The record must carry the path and line given to the exception, not the place where trace() is
  // called.
  ZEFDBException("./dbfile/src/filedbstorage", 321, zef_err::kBadContent, "size").trace();
  std::vector<std::string> got = lines(out_.str());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("comp=0x8 level=0x2 ./dbfile/src/filedbstorage:321 ZEFDBException 574019 (0x8C243): size"),
            std::string::npos)
      << got[0];
  // A trace that does not take component 8 level 2 gets nothing.
  out_.str("");
  trace_.setLevelMask(zef_trace::kLevelInfo);
  ZEFDBException("./p", 1, zef_err::kBadContent).trace();
  EXPECT_TRUE(out_.str().empty());
}

TEST(TraceFile, AppendsToTheFileItIsGiven) {
  zeftest::TempDir dir;
  ZEFTrace t;
  ASSERT_TRUE(t.setOutputFile(dir.file("trace.log")));
  // A file that cannot be opened must leave the earlier one in use: the record written next is
  // expected in trace.log.
  EXPECT_FALSE(t.setOutputFile(dir.file("missing/trace.log")));
  t.setEnabled(true);
  t.setComponentMask(zef_trace::kAll);
  t.setLevelMask(zef_trace::kAll);
  t.write(zef_trace::kComponentToolkit, "./f", 1, zef_trace::kLevelInfo, "first");
  ZEFTrace second;
  // A second trace on the same file must append, or the first record would be lost.
  ASSERT_TRUE(second.setOutputFile(dir.file("trace.log")));
  second.setEnabled(true);
  second.setComponentMask(zef_trace::kAll);
  second.setLevelMask(zef_trace::kAll);
  second.write(zef_trace::kComponentToolkit, "./f", 2, zef_trace::kLevelInfo, "second");
  // Only t is flushed, so the test relies on second's record having reached the file without a
  // flush. The expected order also needs t's record to be there before second writes.
  t.flush();
  std::vector<std::string> got = lines(zeftest::readFile(dir.file("trace.log")));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("./f:1 first"), std::string::npos);
  EXPECT_NE(got[1].find("./f:2 second"), std::string::npos);
  // Outside the fixture the process still has a default trace to write to.
  EXPECT_NE(ZEFTrace::s_defaultTracePtr, nullptr);
}

}  // namespace
