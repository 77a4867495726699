// The entry and exit records that the index classes write to the trace.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filedbiterator.h"
#include "filedbkeymasterindex.h"
#include "filedbmultiindex.h"
#include "filedbuniqueindex.h"
#include "indextestutil.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

// Sends the process's trace to a string for the life of the object.
class CapturedTrace {
 public:
  // The trace object is shared by the whole process, so its settings are saved before they are
  // changed. Enabling comes last, once the stream and both masks are in place.
  CapturedTrace() : trace_(*ZEFTrace::s_defaultTracePtr) {
    wasEnabled_ = trace_.isEnabled();
    components_ = trace_.getComponentMask();
    levels_ = trace_.getLevelMask();
    trace_.setOutputStream(&out_);
    trace_.setComponentMask(zef_trace::kComponentDB);
    trace_.setLevelMask(zef_trace::kLevelEntry | zef_trace::kLevelExit);
    trace_.setEnabled(true);
  }
  // The trace outlives this object, so it must let go of out_ before that member is destroyed. The
  // earlier stream is not saved; the trace is left with a null one.
  ~CapturedTrace() {
    trace_.setEnabled(wasEnabled_);
    trace_.setComponentMask(components_);
    trace_.setLevelMask(levels_);
    trace_.setOutputStream(nullptr);
  }
  // Flushes first so that records still held by the trace reach out_. Each call returns everything
  // captured since construction, not just what is new.
  std::vector<std::string> lines() {
    trace_.flush();
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
  }

 private:
  ZEFTrace& trace_;
  std::ostringstream out_;
  bool wasEnabled_;
  uint32_t components_, levels_;
};

// A record matches when it holds the component, level and path and ends in a space plus the text.
// For "find" the last five characters must be " find", so a line ending in "findNext" does not
// match. The size test keeps the unsigned subtraction from wrapping on short lines.
bool hasRecord(const std::vector<std::string>& lines, const char* level, const std::string& path,
               const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(std::string("comp=0x8 level=") + level + " " + path + ":") != std::string::npos &&
        l.size() >= text.size() + 1 && l.compare(l.size() - text.size() - 1, std::string::npos, " " + text) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(IndexTrace, OperationsWriteEntryAndExitRecords) {
  using indextest::key;
  FileDBUniqueIndex unique;
  FileDBMultiIndex multi;
  FileDBKeyMasterIndex master;
  // Gives the integrity check below an entry to clash with; the fields passed there share only the
  // leading 1 with it. Inserted before any capture starts, so its own records are in no case's
  // lines.
  master.insert(80, indextest::keyFields({1, "a", "s", "t", "n", "k", "i"}));
  struct Case {
    std::string path, text;
    std::function<void()> operation;
  };
  const std::vector<Case> cases = {
      {"./dbfile/src/filedbuniqueindex", "find", [&] { unique.find(key("x")); }},
      {"./dbfile/src/filedbmultiindex", "findNext", [&] { multi.findNext(); }},
      {"./dbfile/src/filedbiterator", "FileDBIterator::ctor", [] { FileDBIterator it("FileDBKeyStorage"); }},
      {"./dbfile/src/filedbiterator", "FileDBIterator::dtor", [] { FileDBIterator it("FileDBKeyStorage"); }},
      {"./dbfile/src/filedbiterator", "getFilePosition",
       [] { FileDBIterator("FileDBKeyStorage").getFilePosition(80, 5000, 1); }},
      // The exit record is written when the operation throws, too.
      {"./dbfile/src/filedbkeymasterindex", "uniqueKeyIntegrityCheck",
       [&] {
         // Catches the exception inside the operation, so the loop goes on to read the records.
         EXPECT_THROW(master.uniqueKeyIntegrityCheck(indextest::keyFields({1, "b", "", "", "", "", ""})),
                      ZEFDBException);
       }},
      {"./dbfile/src/filedbkeymasterindex", "FileDBKeyMasterIndex::ctor", [] { FileDBKeyMasterIndex m; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case keeps the records of one operation from satisfying the next. The
    // indexes live outside the loop and are shared by the cases.
    CapturedTrace trace;
    c.operation();
    const std::vector<std::string> lines = trace.lines();
    // Both levels must appear, but their order and number are not checked.
    EXPECT_TRUE(hasRecord(lines, "0x80000000", c.path, c.text));
    EXPECT_TRUE(hasRecord(lines, "0x40000000", c.path, c.text));
  }
}
