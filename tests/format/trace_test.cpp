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
  // The stream is local to this call, so the process-wide trace must let go of it before the
  // function returns.
  std::ostringstream out;
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  t->setOutputStream(&out);
  t->setComponentMask(zef_trace::kAll);
  t->setLevelMask(zef_trace::kAll);
  t->setEnabled(true);
  // f has to return normally: the steps that switch the trace off and detach the stream run only
  // after it does.
  f();
  // Recording stops first, then the flush pushes pending output into the stream while it is still
  // attached, so the string returned is complete.
  t->setEnabled(false);
  t->flush();
  t->setOutputStream(nullptr);
  return out.str();
}

// One single line must meet all three conditions; matches scattered over several records do not
// count.
bool hasRecord(const std::string& lines, const char* level, const std::string& path, const std::string& text) {
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    // The trailing space ends the number, so a component such as 0x80 is not taken for 0x8.
    if (line.find("comp=0x8 ") == std::string::npos) continue;
    // The colon closes the path, so "filedbheader" does not match a record from "filedbheaderv3".
    if (line.find(std::string("level=") + level + " " + path + ":") == std::string::npos) continue;
    // The text must end the line with a space before it. For "persist" the last 8 characters are
    // compared with " persist", so a line ending in "FileDBHeaderV4::persist" fails. The size test
    // keeps the unsigned subtraction from wrapping on short lines.
    if (line.size() >= text.size() + 1 &&
        line.compare(line.size() - text.size() - 1, std::string::npos, " " + text) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(FormatTrace, EntryAndExitRecordsNameTheOperation) {
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  // Declared outside the lambda, so v3 and v4 are destroyed after tracing has ended; v6 is reset
  // inside it to get its destructor traced.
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
  // The failure is handled inside the traced function, since an exception leaving it would skip
  // the closing steps of traced.
  const std::string lines = traced([&] { codeOf([&] { f.openExisting("/nonexistent/x", 0); }); });
  EXPECT_TRUE(hasRecord(lines, "0x80000000", "./dbfile/src/filedbbinaryfile", "openExisting"));
  EXPECT_TRUE(hasRecord(lines, "0x40000000", "./dbfile/src/filedbbinaryfile", "openExisting"));
}

// Every operation of every header version writes its entry and exit records
// under its version's source path: version 3 with the bare operation name
// (its constructors and destructor qualified), versions 4 and 6 with the
// class-qualified name.
TEST(FormatTrace, EveryHeaderOperationOfEveryVersion) {
  const char* operations[] = {
      "ctor",
      "dtor",
      "operator=",
      "setPasswordHeaderHash",
      "setPasswordDatabaseHash",
      "getPasswordHeaderHash",
      "getPasswordDatabaseHash",
      "getSize",
      "persist",
      "validateMajorVersion",
      "validatePasswordHeaderHash",
      "validatePasswordDatabaseHash",
      "computePasswordHeaderHash",
      "computePasswordDatabaseHash",
      "storePasswordDatabaseHash",
      "checkPasswordDatabaseHash",
  };
  for (int v : {3, 4, 6}) {
    const std::string className = "FileDBHeaderV" + std::to_string(v);
    ZEFString image;
    StringDBBinaryFile file(&image, 1);
    const ZEFPasswordEncryptor password = pw("pw");
    const std::string lines = traced([&] {
      // Both headers live inside the lambda, so their destructors run while the trace is still on.
      std::unique_ptr<FileDBHeader> h = newHeader(v);
      h->setPasswordHeaderHash(password);
      h->setPasswordDatabaseHash(file, password);
      h->persist(file);
      // Reading needs the header that persist has just put into the file.
      std::unique_ptr<FileDBHeader> read = readHeader(v, file);
      read->getSize();
      read->validateMajorVersion();
      read->validatePasswordHeaderHash(password);
      read->validatePasswordDatabaseHash(file, password);
      read->storePasswordDatabaseHash(read->getPasswordDatabaseHash());
      read->checkPasswordDatabaseHash(h->getPasswordDatabaseHash());
      read->getPasswordHeaderHash();
      // The casts select the assignment operator of the version's own class, and the test on v
      // keeps each cast to the type newHeader made.
      if (v == 3) static_cast<FileDBHeaderV3&>(*h) = static_cast<FileDBHeaderV3&>(*read);
      if (v == 4) static_cast<FileDBHeaderV4&>(*h) = static_cast<FileDBHeaderV4&>(*read);
      if (v == 6) static_cast<FileDBHeaderV6&>(*h) = static_cast<FileDBHeaderV6&>(*read);
    });
    const std::string path = "./dbfile/src/filedbheaderv" + std::to_string(v);
    for (const char* name : operations) {
      const std::string op = name;
      // For "persist", version 3 expects "persist" and rejects "FileDBHeaderV3::persist"; version
      // 4 expects "FileDBHeaderV4::persist" and rejects "persist". For "ctor", all three versions
      // expect the qualified form.
      const bool qualified = v != 3 || op == "ctor" || op == "dtor";
      const std::string text = qualified ? className + "::" + op : op;
      const std::string other = qualified ? op : className + "::" + op;
      EXPECT_TRUE(hasRecord(lines, "0x80000000", path, text)) << text;
      EXPECT_TRUE(hasRecord(lines, "0x40000000", path, text)) << text;
      // This can hold beside the checks above because hasRecord wants a space before the text, so
      // a qualified record does not count as a bare one.
      EXPECT_FALSE(hasRecord(lines, "0x80000000", path, other)) << other;
    }
  }
}
