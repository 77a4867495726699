// Entry and exit records of the format classes: component 8, the raising
// file's source path, and the operation's name as the trace shows it.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "filedbbuffer.h"
#include "formattestutil.h"
#include "stringdbbinaryfile.h"
#include "zef/zeftrace.h"

using namespace formattest;

namespace {

// Runs f with the process trace taking every record; the lines written.
std::string traced(const std::function<void()>& f) {
  std::ostringstream out;
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  t->setOutputStream(&out);
  t->setComponentMask(zef_trace::kAll);
  t->setLevelMask(zef_trace::kAll);
  t->setEnabled(true);
  f();
  t->setEnabled(false);
  t->flush();
  t->setOutputStream(nullptr);
  return out.str();
}

bool hasRecord(const std::string& lines, const char* level, const std::string& path, const std::string& text) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find("comp=0x8 ") == std::string::npos) continue;
    if (line.find(std::string("level=") + level + " " + path + ":") == std::string::npos) continue;
    if (line.size() >= text.size() + 1 && line.compare(line.size() - text.size() - 1, std::string::npos,
                                                       " " + text) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(FormatTrace, EntryAndExitRecordsNameTheOperation) {
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  std::unique_ptr<FileDBHeader> v3, v4, v6;
  const std::string lines = traced([&] {
    v3 = newHeader(3);
    v3->persist(file);
    v4 = newHeader(4);
    v4->persist(file);
    v6 = newHeader(6);
    v6->getSize();
    v6.reset();
    FileDBBuffer b(4);
    b.reset();
  });
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"./dbfile/src/filedbheaderv3", "FileDBHeaderV3::ctor"},
      {"./dbfile/src/filedbheaderv3", "persist"},
      {"./dbfile/src/filedbheader", "FileDBHeader::ctor"},
      {"./dbfile/src/filedbheaderv4", "FileDBHeaderV4::persist"},
      {"./dbfile/src/filedbheaderv6", "FileDBHeaderV6::getSize"},
      {"./dbfile/src/filedbheaderv6", "FileDBHeaderV6::dtor"},
      {"./dbfile/src/stringdbbinaryfile", "write"},
      {"./dbfile/src/filedbbuffer", "FileDBBuffer::ctor"},
      {"./dbfile/src/filedbbuffer", "reset"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(hasRecord(lines, "0x80000000", c.path, c.text)) << c.text << "\n" << lines;
    EXPECT_TRUE(hasRecord(lines, "0x40000000", c.path, c.text)) << c.text;
  }
}

// An exception still writes the exit record.
TEST(FormatTrace, ExitRecordOnTheWayOutOfAFailure) {
  FileDBBinaryFile f;
  const std::string lines = traced([&] { codeOf([&] { f.openExisting("/nonexistent/x", 0); }); });
  EXPECT_TRUE(hasRecord(lines, "0x80000000", "./dbfile/src/filedbbinaryfile", "openExisting"));
  EXPECT_TRUE(hasRecord(lines, "0x40000000", "./dbfile/src/filedbbinaryfile", "openExisting"));
}
