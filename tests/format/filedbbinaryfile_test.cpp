// The disk file: every failure provoked for real, with its code, message and
// system error; then the scenarios that the disk file and the string image
// must both serve.
#include "filedbbinaryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "formattestutil.h"
#include "stringdbbinaryfile.h"
#include "testsupport.h"
#include "zef/zeferrors.h"
#include "zef/zeffile.h"

using namespace formattest;

namespace {

// Another process that holds a file (exclusively or for shared reading)
// until this object goes.
class HeldByChild {
 public:
  // Two pipes carry the handshake. The child sends one byte over ready, '1' if it got the hold and
  // '0' if not, and the constructor returns only after reading it, so a test never starts before
  // the hold is in place. No byte is ever sent over release; closing its write end is the signal
  // to let go.
  HeldByChild(const std::string& path, bool exclusive) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child has just dropped its copy of the write end of release. If it kept that copy, the
      // read below would never see end of file and the child would never end.
      int fd = -1;
      const int r = exclusive ? zef_openExclusive(fd, ZEFString(path), O_RDWR, 0)
                              : zef_openSharedRead(fd, ZEFString(path), O_RDONLY);
      const char ok = r == 0 ? '1' : '0';
      // _exit rather than exit or return: the forked child must not run the exit handlers or flush
      // the stdio buffers it copied from the test process, nor go on into the test itself.
      if (::write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      // Blocks until the parent closes its end, when read returns 0. The child then exits, and its
      // descriptor and the hold go with it.
      while (::read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    char ok = '0';
    // The parent's own write end of ready is closed by now, so a child that dies before answering
    // gives a read of 0 bytes and an exception here instead of an endless wait.
    if (::read(ready[0], &ok, 1) != 1 || ok != '1') throw std::runtime_error("child could not hold the file");
    ::close(ready[0]);
  }
  // Closing the last write end ends the child's read loop. Waiting for the exit matters as well:
  // only then is the hold surely gone, and a test may open the file read-write right after this
  // object's scope.
  ~HeldByChild() {
    ::close(releaseFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
};

// GoogleTest builds a new fixture object for each test, so each one works in its own directory and
// file names can repeat between tests.
class DiskFile : public ::testing::Test {
 protected:
  // Only forms the name; nothing is created. Tests use it as it stands for files that must be
  // missing.
  ZEFString path(const std::string& name = "t.keydb") const { return dir.file(name); }
  // A file of the given bytes.
  ZEFString makeFile(const std::string& bytes, const std::string& name = "t.keydb") const {
    // The default name is the one path() uses, so a second makeFile in the same test writes to the
    // same file again.
    zeftest::writeFile(dir.file(name), bytes);
    return path(name);
  }
  zeftest::TempDir dir;
};

// Checks all that a disk file failure reports. A call that did not throw arrives with code 0 and
// an empty source path, so it fails here too. The system error is compared only where one is
// expected. The source path is fixed to the disk class, so failures of the string image have to be
// checked field by field instead.
void expectThrown(const Thrown& t, long code, const std::string& message, bool hasSystemError, long systemError,
                  const std::string& what) {
  EXPECT_EQ(t.code, code) << what;
  EXPECT_EQ(t.message, message) << what;
  EXPECT_EQ(t.hasSystemError, hasSystemError) << what;
  if (hasSystemError) {
    EXPECT_EQ(t.systemError, systemError) << what;
  }
  EXPECT_EQ(t.sourcePath, "./dbfile/src/filedbbinaryfile") << what;
}

}  // namespace

TEST_F(DiskFile, OpenNewOnAnExistingFile) {
  const ZEFString p = makeFile("keep");
  FileDBBinaryFile f;
  expectThrown(thrownBy([&] { f.openNew(p); }), zef_err::kFileExists, "zef_openExclusive-" + p.str(), true, EEXIST,
               "exists");
  EXPECT_EQ(codeOf([&] { f.getFileName(); }), zef_err::kFileNotOpen);  // left closed
  EXPECT_EQ(zeftest::readFile(p.str()), "keep");
  // The same object opens another file after the refusal, so the failed attempt must leave nothing
  // behind that would count as open.
  EXPECT_NO_THROW(f.openNew(path("new.keydb")));
  EXPECT_EQ(f.getFileName(), path("new.keydb"));
  EXPECT_EQ(f.getSize(), 0u);
}

// The system error picks the code: EEXIST gave kFileExists in the test above, while ENOENT from
// the same call, with the same message form, gives kFileCreate.
TEST_F(DiskFile, OpenNewWhereNoFileCanBeMade) {
  FileDBBinaryFile f;
  const ZEFString p = path("no/such/dir.keydb");
  expectThrown(thrownBy([&] { f.openNew(p); }), zef_err::kFileCreate, "zef_openExclusive-" + p.str(), true, ENOENT,
               "missing directory");
}

TEST_F(DiskFile, OpenExistingFailures) {
  const ZEFString dirPath(dir.path());
  // The two access mode cases name a file that does exist, so only the mode can be the cause. They
  // expect no message and no system error, unlike the cases in which a system call failed.
  struct Case {
    const char* what;
    ZEFString name;
    int mode;
    long code;
    std::string message;
    bool hasSystemError;
    long systemError;
  } cases[] = {
      {"missing, shared", path("missing"), 0, zef_err::kFileOpen, "zef_openSharedRead(" + path("missing").str() + ")",
       true, ENOENT},
      {"missing, exclusive", path("missing"), 1, zef_err::kFileOpen, "zef_openExclusive(" + path("missing").str() + ")",
       true, ENOENT},
      {"directory, read-write", dirPath, 1, zef_err::kFileOpen, "zef_openExclusive(" + dirPath.str() + ")", true,
       EISDIR},
      {"unknown access mode", makeFile("x"), 2, zef_err::kFileOpen, "", false, 0},
      {"negative access mode", makeFile("x"), -1, zef_err::kFileOpen, "", false, 0},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that no case depends on the state an earlier failure left.
    FileDBBinaryFile f;
    expectThrown(thrownBy([&] { f.openExisting(c.name, c.mode); }), c.code, c.message, c.hasSystemError, c.systemError,
                 c.what);
    EXPECT_EQ(codeOf([&] { f.getFileName(); }), zef_err::kFileNotOpen) << c.what;
  }
  // The constructor that opens leaves by the same exception.
  EXPECT_EQ(codeOf([&] { FileDBBinaryFile f(path("missing"), 0); }), zef_err::kFileOpen);
}

// A hold of another process refuses a conflicting open with 574010 and the
// lock's error; shared readers do not exclude each other.
TEST_F(DiskFile, FileHeldByAnotherProcess) {
  const ZEFString p = makeFile("content");
  {
    HeldByChild held(p.str(), true);
    // An exclusive hold refuses both modes, 0 through the shared read call and 1 through the
    // exclusive one; the message tells which call was made.
    for (int mode : {0, 1}) {
      FileDBBinaryFile f;
      const Thrown t = thrownBy([&] { f.openExisting(p, mode); });
      EXPECT_EQ(t.code, zef_err::kFileLocked) << mode;
      EXPECT_EQ(t.message, (mode == 0 ? "zef_openSharedRead(" : "zef_openExclusive(") + p.str() + ")");
      EXPECT_TRUE(t.hasSystemError);
      // POSIX allows either error for a lock that another process holds, so both are accepted.
      EXPECT_TRUE(t.systemError == EAGAIN || t.systemError == EACCES) << t.systemError;
      EXPECT_EQ(codeOf([&] { f.getFileName(); }), zef_err::kFileNotOpen);
    }
  }
  {
    HeldByChild held(p.str(), false);
    // The temporary object closes the file before the lambda returns, so the refusal on the next
    // line can come only from the child's shared hold.
    EXPECT_EQ(codeOf([&] { FileDBBinaryFile f(p, 0); }), 0);
    EXPECT_EQ(codeOf([&] { FileDBBinaryFile f(p, 1); }), zef_err::kFileLocked);
  }
  // Once the other process has let go, the file opens read-write.
  EXPECT_EQ(codeOf([&] { FileDBBinaryFile f(p, 1); }), 0);
}

TEST_F(DiskFile, OperationsOnAClosedObject) {
  FileDBBinaryFile f;
  char buf[4];
  uint64_t n = 4;
  // The calls share one object that was never opened. Each must refuse with kFileNotOpen, an empty
  // message and no system error; close is no exception, so closing an unopened object is an error
  // and not a no-op.
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"read", [&] { f.read(buf, n); }},
      {"read string",
       [&] {
         ZEFString s;
         f.read(s, 4);
       }},
      {"write", [&] { f.write(buf, n); }},
      {"write string", [&] { f.write(ZEFString("abc")); }},
      {"setPosition", [&] { f.setPosition(0); }},
      {"setPosition from end", [&] { f.setPosition(0, FileDBBinaryFile::FromEnd); }},
      {"getSize", [&] { f.getSize(); }},
      {"setSize", [&] { f.setSize(0); }},
      {"lock", [&] { f.lock(0, 1, 1); }},
      {"unlock", [&] { f.unlock(0, 1); }},
      {"sync", [&] { f.sync(); }},
      {"close", [&] { f.close(); }},
      {"getFileName", [&] { f.getFileName(); }},
      {"getFileDescriptor", [&] { f.getFileDescriptor(); }},
  };
  for (const auto& op : ops) expectThrown(thrownBy(op.second), zef_err::kFileNotOpen, "", false, 0, op.first);
}

TEST_F(DiskFile, OpenTwice) {
  const ZEFString p = makeFile("x");
  FileDBBinaryFile f(p, 1);
  const std::pair<const char*, std::function<void()>> opens[] = {
      {"openNew", [&] { f.openNew(path("other")); }},
      {"openExisting", [&] { f.openExisting(p, 0); }},
      {"openTmpFile", [&] { f.openTmpFile(); }},
  };
  for (const auto& op : opens) expectThrown(thrownBy(op.second), zef_err::kFileAlreadyOpen, "", false, 0, op.first);
  // openNew must refuse before it touches the disk; otherwise a stray empty file would be left
  // under the other name.
  EXPECT_FALSE(zeftest::fileExists(path("other").str()));
  EXPECT_EQ(f.getFileName(), p);  // still the first file
}

// A short read carries the count read, and its message says so; there is no
// retry.
TEST_F(DiskFile, ShortReadAtTheEnd) {
  const ZEFString p = makeFile("0123456789");
  FileDBBinaryFile f(p, 0);
  char buf[16];
  uint64_t n = 10;
  // From position 4 of a 10-byte file only 6 bytes remain, hence "6 of 10". For a short read the
  // system error field holds that count and not an errno value.
  f.setPosition(4);
  expectThrown(thrownBy([&] { f.read(buf, n); }), zef_err::kFileRead,
               "zef_read-" + p.str() + " (short read: 6 of 10 bytes)", true, 6, "short");
  // The caller's length stays as it was, so the count can be learned only from the exception. The
  // 6 bytes were consumed, though: the next read starts at the end and gets 0 of 10.
  EXPECT_EQ(n, 10u);
  expectThrown(thrownBy([&] { f.read(buf, n); }), zef_err::kFileRead,
               "zef_read-" + p.str() + " (short read: 0 of 10 bytes)", true, 0, "at the end");
}

// Failures of the descriptor itself, provoked by closing it behind the
// object's back; close then fails once and the object counts as closed.
TEST_F(DiskFile, FailuresOfALostDescriptor) {
  const ZEFString p = makeFile("0123456789");
  FileDBBinaryFile f(p, 0);
  ::close(f.getFileDescriptor());
  // From here to the close, nothing in this test may open a file or pipe. The system hands out the
  // lowest free descriptor number, so the new one could take the number just closed and the calls
  // would reach the wrong file instead of failing with EBADF.
  char buf[4];
  const uint64_t n = 4;
  expectThrown(thrownBy([&] { f.getSize(); }), zef_err::kFileRead, "zef_filesize", true, EBADF, "getSize");
  expectThrown(thrownBy([&] { f.write(buf, n); }), zef_err::kFileWrite, "zef_write-" + p.str(), true, EBADF, "write");
  expectThrown(thrownBy([&] { f.setPosition(0); }), zef_err::kFileWrite, "zef_seek-" + p.str(), true, EBADF, "seek");
  expectThrown(thrownBy([&] { f.sync(); }), zef_err::kFileWrite, "zef_fsync-" + p.str(), true, EBADF, "sync");
  expectThrown(thrownBy([&] { f.close(); }), zef_err::kFileClose, "zef_close", true, EBADF, "close");
  // The failed close has still put the object into the closed state, so a second try reports
  // kFileNotOpen and does not touch the descriptor number again.
  EXPECT_EQ(codeOf([&] { f.close(); }), zef_err::kFileNotOpen);
}

TEST_F(DiskFile, FailuresOfTheCallsThemselves) {
  const ZEFString p = makeFile("0123456789");
  FileDBBinaryFile f(p, 0);
  char buf[4] = {};
  const uint64_t n = 4;
  // The descriptor is valid here; EBADF is what write reports for one that was opened for reading
  // only.
  expectThrown(thrownBy([&] { f.write(buf, n); }), zef_err::kFileWrite, "zef_write-" + p.str(), true, EBADF,
               "write on a read-only open");
  expectThrown(thrownBy([&] { f.setPosition(-1, FileDBBinaryFile::FromStart); }), zef_err::kFileWrite,
               "zef_seek-" + p.str(), true, EINVAL, "negative position");
  const Thrown chsize = thrownBy([&] { f.setSize(1); });
  EXPECT_EQ(chsize.code, zef_err::kFileWrite);
  EXPECT_EQ(chsize.message, "zef_chsize-" + p.str());
  // Systems differ in what they report for truncating a descriptor that is not open for writing;
  // POSIX allows both values.
  EXPECT_TRUE(chsize.systemError == EINVAL || chsize.systemError == EBADF) << chsize.systemError;
  // UINT64_MAX does not fit a signed file offset, so the range itself is invalid and the outcome
  // does not depend on other holders.
  expectThrown(thrownBy([&] { f.lock(UINT64_MAX, 1, 1); }), zef_err::kFileLocked, "zef_lockfile-" + p.str(), true,
               EINVAL, "lock");
  expectThrown(thrownBy([&] { f.unlock(UINT64_MAX, 1); }), zef_err::kFileUnlock, "zef_unlockfile-" + p.str(), true,
               EINVAL, "unlock");
  // The object stays usable after all these failures: bytes 0 to 3 can be locked and unlocked on
  // the same read-only open.
  EXPECT_NO_THROW(f.lock(0, 4, 0));
  EXPECT_NO_THROW(f.unlock(0, 4));
}

TEST_F(DiskFile, LockConflictsWithAnotherProcess) {
  const ZEFString p = makeFile("0123456789");
  // A shared hold, because an exclusive one would already refuse the open on the next line. This
  // way the conflict first shows in lock.
  HeldByChild held(p.str(), false);
  FileDBBinaryFile f(p, 0);
  const Thrown t = thrownBy([&] { f.lock(0, 4, 1); });
  EXPECT_EQ(t.code, zef_err::kFileLocked);
  EXPECT_EQ(t.message, "zef_lockfile-" + p.str());
}

TEST_F(DiskFile, PathOperations) {
  const ZEFString a = makeFile("a", "a");
  expectThrown(thrownBy([&] { FileDBBinaryFile::remove(path("missing")); }), zef_err::kFileDelete,
               "zef_unlink-" + path("missing").str(), true, ENOENT, "remove");
  // A failed rename reports the code for creating a file, and its message names both paths.
  expectThrown(thrownBy([&] { FileDBBinaryFile::rename(path("missing"), path("b")); }), zef_err::kFileCreate,
               "zef_rename-" + path("missing").str() + " to " + path("b").str(), true, ENOENT, "rename");
  expectThrown(thrownBy([&] { FileDBBinaryFile::fullPathName(""); }), zef_err::kFileOpen, "zef_fullpath-", true, ENOENT,
               "fullPathName");
  // A name with a zero byte never reaches the system as a shorter name.
  EXPECT_EQ(codeOf([&] { FileDBBinaryFile::remove(a + ZEFString(std::string("\0x", 2))); }), zef_err::kFileDelete);
  // Had the name been cut at its zero byte, the call above would have deleted this file.
  EXPECT_TRUE(FileDBBinaryFile::exists(a));

  FileDBBinaryFile::rename(a, path("b"));
  EXPECT_FALSE(FileDBBinaryFile::exists(a));
  EXPECT_TRUE(FileDBBinaryFile::exists(path("b")));
  // No directory x exists here, yet "x/.." drops out of the result. A resolution that needed each
  // directory on the way to exist would fail.
  EXPECT_EQ(FileDBBinaryFile::fullPathName(path("x/../b")), path("b"));
  FileDBBinaryFile::remove(path("b"));
  EXPECT_FALSE(FileDBBinaryFile::exists(path("b")));
}

// Points TMPDIR at a directory of the test's choice and puts the old state back at the end of the
// scope. The environment belongs to the whole process, so a value left behind would reach later
// tests.
class TmpDirOverride {
 public:
  explicit TmpDirOverride(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (had_) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirOverride() {
    // A variable that was unset must be unset again; setting it to an empty string would be a
    // different state.
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(DiskFile, TemporaryFiles) {
  TmpDirOverride tmp(dir.path());
  ZEFString name;
  {
    FileDBBinaryFile f;
    f.openTmpFile();
    name = f.getFileName();
    // rfind with start 0 can match only at the front, so this tests that the name begins with the
    // directory.
    EXPECT_EQ(name.str().rfind(dir.path(), 0), 0u);
    f.write(ZEFString("abc"));
    EXPECT_EQ(f.getSize(), 3u);
    f.close();
    EXPECT_FALSE(FileDBBinaryFile::exists(name));
    EXPECT_EQ(codeOf([&] { f.getFileName(); }), zef_err::kFileNotOpen);
  }
  {
    // The destructor deletes it too.
    FileDBBinaryFile f;
    f.openTmpFile();
    // The name has to be taken while the file is open, since getFileName throws once it is closed.
    name = f.getFileName();
  }
  EXPECT_FALSE(FileDBBinaryFile::exists(name));
  {
    // Deleted behind the object's back: close reports it once.
    FileDBBinaryFile f;
    f.openTmpFile();
    ::unlink(f.getFileName().c_str());
    expectThrown(thrownBy([&] { f.close(); }), zef_err::kFileDelete, "tmp file deletion failed", false, 0, "delete");
    EXPECT_EQ(codeOf([&] { f.close(); }), zef_err::kFileNotOpen);
  }
  {
    // The stream fails to close: reported, and the file is still deleted.
    FileDBBinaryFile f;
    f.openTmpFile();
    // Saved for the check after the failed close. As with any descriptor closed from outside,
    // nothing may be opened between that and f.close().
    name = f.getFileName();
    ::close(f.getFileDescriptor());
    expectThrown(thrownBy([&] { f.close(); }), zef_err::kFileClose, "fclose", true, EBADF, "fclose");
    EXPECT_FALSE(FileDBBinaryFile::exists(name));
  }
}

TEST_F(DiskFile, NoTemporaryFileCanBeMade) {
  // dir.file only forms a name, so TMPDIR points to a directory that does not exist. openTmpFile
  // must then fail and not fall back to some other place.
  TmpDirOverride tmp(dir.file("no-such-dir"));
  FileDBBinaryFile f;
  expectThrown(thrownBy([&] { f.openTmpFile(); }), zef_err::kFileCreate, "tmpfile", false, 0, "tmpfile");
  EXPECT_EQ(codeOf([&] { f.getFileName(); }), zef_err::kFileNotOpen);
}

// The disk file accepts a position past its end, where the string image ignores it, so this test
// is not among the shared scenarios. One byte written at 100 makes the size 101, and one step back
// from there is 100 again.
TEST_F(DiskFile, PositionBeyondTheEndExtendsOnWrite) {
  FileDBBinaryFile f;
  f.openNew(path());
  EXPECT_EQ(f.setPosition(100), 100u);
  f.write(ZEFString("z"));
  EXPECT_EQ(f.getSize(), 101u);
  EXPECT_EQ(f.setPosition(-1, FileDBBinaryFile::FromCurrent), 100u);
  // The position before this call is 100 and the end is 101, so a result of 0 shows that 99 was
  // taken as neither of the other origins.
  EXPECT_EQ(f.setPosition(0, 99), 0u);  // an unknown origin is the start
}

TEST(MakeBinaryFile, ChoosesByConnectionKind) {
  zeftest::TempDir dir;
  const ZEFString path = dir.file("t.keydb");
  zeftest::writeFile(path.str(), "on disk");
  ZEFString image("in memory");
  ZEFDBConnectInfo::STRING s("db", image, pw("p"), 1, 1);
  // The caller owns the returned object, hence the unique_ptr.
  std::unique_ptr<FileDBBinaryFile> f(FileDBBinaryFile::makeBinaryFile(s, path));
  ASSERT_NE(dynamic_cast<StringDBBinaryFile*>(f.get()), nullptr);
  EXPECT_EQ(f->getSize(), 9u);
  f->write(ZEFString("IN"));
  // The write shows up in the caller's own string, so the file works on that string and not on a
  // copy. Only the first two bytes change, since a new file object starts at position 0.
  EXPECT_EQ(image, ZEFString("IN memory"));

  ZEFDBConnectInfo::FILE d(dir.file("t").c_str(), pw("p"), 1, 0, ".keydb", ".reqdb", ".crl");
  f.reset(FileDBBinaryFile::makeBinaryFile(d, path));
  EXPECT_EQ(dynamic_cast<StringDBBinaryFile*>(f.get()), nullptr);
  EXPECT_EQ(f->getSize(), 7u);
  // The same connection info now fails, so the file to open comes from the path argument. The
  // exception leaves before reset runs, and f keeps its earlier file.
  EXPECT_EQ(codeOf([&] { f.reset(FileDBBinaryFile::makeBinaryFile(d, dir.file("missing"))); }), zef_err::kFileOpen);
}

// --- Scenarios that both implementations serve ------------------------------

namespace {

// One file under test: the disk file in a temporary directory, or a string
// image; image() is the whole content as it stands.
class Target {
 public:
  // Virtual because the fixture deletes the target through a pointer to this base.
  virtual ~Target() = default;
  virtual FileDBBinaryFile& file() = 0;
  virtual std::string image() = 0;
};

class DiskTarget : public Target {
 public:
  DiskTarget() { f_.openNew(dir_.file("t.keydb")); }
  FileDBBinaryFile& file() override { return f_; }
  // Reads the file through a separate open while f_ still has it open, so a write must have
  // reached the system by the time it returns; bytes held back in a buffer would be missing here.
  std::string image() override { return zeftest::readFile(dir_.file("t.keydb")); }

 private:
  // Declared before the file so that it is made first and destroyed last: the file is closed
  // before its directory object goes.
  zeftest::TempDir dir_;
  FileDBBinaryFile f_;
};

class StringTarget : public Target {
 public:
  // f_ keeps the address of s_, so s_ must be declared first; it then exists before f_ and
  // outlives it.
  StringTarget() : f_(&s_, 1) {}
  FileDBBinaryFile& file() override { return f_; }
  std::string image() override { return s_.str(); }

 private:
  ZEFString s_;
  StringDBBinaryFile f_;
};

// Holds a function that makes the target and not the target itself, because the parameter lives as
// long as the suite while each test needs an empty file of its own.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<Target>()> make;
};

class BothFiles : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { t = GetParam().make(); }
  // Moves the position of the shared file, so a test that writes afterwards has to set its
  // position again.
  std::string readAt(uint64_t position, uint64_t n) {
    t->file().setPosition(position);
    ZEFString s;
    t->file().read(s, n);
    return s.str();
  }
  std::unique_ptr<Target> t;
};

INSTANTIATE_TEST_SUITE_P(Files, BothFiles,
                         ::testing::Values(Kind{"Disk", [] { return std::unique_ptr<Target>(new DiskTarget); }},
                                           Kind{"String", [] { return std::unique_ptr<Target>(new StringTarget); }}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace

TEST_P(BothFiles, WriteThenReadBack) {
  FileDBBinaryFile& f = t->file();
  EXPECT_EQ(f.getSize(), 0u);
  f.setPosition(0);
  f.write(ZEFString("0123456789"));
  EXPECT_EQ(f.getSize(), 10u);
  EXPECT_EQ(t->image(), "0123456789");
  EXPECT_EQ(readAt(3, 4), "3456");
  EXPECT_EQ(readAt(0, 10), "0123456789");
  EXPECT_EQ(readAt(10, 0), "");
  char buf[4];
  uint64_t n = 4;
  // Two bytes are left and four are wanted. Only the code is compared, since the two classes word
  // their messages differently.
  f.setPosition(8);
  EXPECT_EQ(codeOf([&] { f.read(buf, n); }), zef_err::kFileRead);
}

// Appending the way the storages do: position at the end, take that as the
// record's position, write there.
TEST_P(BothFiles, AppendAtTheEnd) {
  FileDBBinaryFile& f = t->file();
  f.write(ZEFString("header"));
  // The position returned is the old length, 6 for "header", and it is where the next write lands.
  const uint64_t at = f.setPosition(0, FileDBBinaryFile::FromEnd);
  EXPECT_EQ(at, 6u);
  f.write(ZEFString("record"));
  EXPECT_EQ(t->image(), "headerrecord");
  EXPECT_EQ(f.setPosition(0, FileDBBinaryFile::FromEnd), 12u);
}

TEST_P(BothFiles, SetSizeTruncatesAndPads) {
  FileDBBinaryFile& f = t->file();
  f.write(ZEFString("0123456789"));
  f.setSize(4);
  EXPECT_EQ(f.getSize(), 4u);
  EXPECT_EQ(t->image(), "0123");
  f.setSize(8);
  EXPECT_EQ(f.getSize(), 8u);
  // The length is given explicitly, because a plain literal would end at its first zero byte.
  EXPECT_EQ(t->image(), std::string("0123\0\0\0\0", 8));
}

TEST_P(BothFiles, HeaderWrittenThroughEither) {
  FileDBBinaryFile& f = t->file();
  writeTable(f, 4, {"slot"}, 20, pw("pw"));
  // A version 4 header takes 88 bytes and the one slot is padded to the record length of 20,
  // giving 108.
  EXPECT_EQ(f.getSize(), 88u + 20u);
  EXPECT_EQ(validateTable(f, 4, pw("pw")), 0);
}

// --- The string image's own rules --------------------------------------------

TEST(StringImage, EmptyImage) {
  ZEFString s;
  StringDBBinaryFile f(&s, 0);
  EXPECT_EQ(f.getSize(), 0u);
  ZEFString out("junk");
  const Thrown t = thrownBy([&] { f.read(out, 1); });
  EXPECT_EQ(t.code, zef_err::kFileRead);
  // The message carries the length asked for and the read position: one byte wanted at position 0.
  EXPECT_EQ(t.message, "read:buf:1:0");
  EXPECT_FALSE(t.hasSystemError);
  EXPECT_EQ(t.sourcePath, "./dbfile/src/stringdbbinaryfile");
  // A read of zero bytes succeeds even on an empty image, and it replaces what the target held.
  f.read(out, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(f.getFileName().empty());
  // Both checks pass on the same object: a string image has no open or closed state, so neither
  // check ever refuses it.
  EXPECT_NO_THROW(f.checkOpen());
  EXPECT_NO_THROW(f.checkClosed());
  EXPECT_NO_THROW(f.lock(0, 1, 1));
  EXPECT_NO_THROW(f.sync());
}

TEST(StringImage, ReadAndWritePositionsMoveApart) {
  ZEFString s("0123456789");
  StringDBBinaryFile f(&s, 1);
  char buf[8];
  uint64_t n = 8;
  // Positioning sets both positions to 2. The read of 8 bytes then takes the read position to 10
  // and leaves the write position at 2.
  f.setPosition(2);
  f.read(buf, n);
  EXPECT_EQ(f.getReadPosition(), 10u);
  EXPECT_EQ(f.getWritePosition(), 2u);
  uint64_t one = 1;
  const Thrown t = thrownBy([&] { f.read(buf, one); });
  EXPECT_EQ(t.message, "read:buf:1:10");
  // A refused read moves nothing.
  EXPECT_EQ(f.getReadPosition(), 10u);

  f.setPosition(0);
  // This write moves the write position alone. With a single shared position, the read below would
  // start at 10 and fail.
  f.write(ZEFString("abcdefghij"));
  ZEFString out;
  f.read(out, 3);
  EXPECT_EQ(out, ZEFString("abc"));  // the read starts where positioning put it
  EXPECT_EQ(s, ZEFString("abcdefghij"));
}

TEST(StringImage, WriteOverlapsAndGrows) {
  ZEFString s("01234567");
  StringDBBinaryFile f(&s, 1);
  // Of the 10 bytes written at 5, three replace "567" and seven extend the string: 5 + 10 = 15.
  f.setPosition(5);
  f.write(ZEFString("ABCDEFGHIJ"));
  EXPECT_EQ(s, ZEFString("01234ABCDEFGHIJ"));
  EXPECT_EQ(f.getSize(), 15u);
}

TEST(StringImage, PositionsOutsideTheImageAreIgnored) {
  ZEFString s("01234567");
  StringDBBinaryFile f(&s, 1);
  // The cases run in order on one object, so each starts where the one before ended. For example,
  // -3 from 8 gives 5; then 4 more would be 9, past the end at 8, so the position stays 5. The two
  // extreme offsets check that the range test itself does not overflow.
  struct Case {
    int64_t offset;
    int origin;
    uint64_t result;
  } cases[] = {
      {8, FileDBBinaryFile::FromStart, 8},  // the end is a position
      {9, FileDBBinaryFile::FromStart, 8},  // past it: nothing moves
      {-1, FileDBBinaryFile::FromStart, 8},
      {-3, FileDBBinaryFile::FromCurrent, 5},
      {4, FileDBBinaryFile::FromCurrent, 5},
      {0, FileDBBinaryFile::FromEnd, 8},
      {-8, FileDBBinaryFile::FromEnd, 0},
      {-9, FileDBBinaryFile::FromEnd, 0},
      {INT64_MIN, FileDBBinaryFile::FromCurrent, 0},
      {INT64_MAX, FileDBBinaryFile::FromEnd, 0},
      {3, 0, 3},  // unknown origin: from the start
  };
  for (const Case& c : cases) {
    // An ignored move raises no error; the caller can tell only by comparing the returned position
    // with the one it wanted.
    EXPECT_EQ(f.setPosition(c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
    EXPECT_EQ(f.getWritePosition(), c.result);
  }
}

TEST(StringImage, SetSize) {
  ZEFString s("0123456789");
  StringDBBinaryFile f(&s, 1);
  f.setPosition(6);
  f.setSize(4);
  EXPECT_EQ(s, ZEFString("0123"));
  // Shrinking does not pull the position back, so it now lies past the end at 4.
  EXPECT_EQ(f.getReadPosition(), 6u);
  f.setSize(6);
  EXPECT_EQ(s, ZEFString(std::string("0123\0\0", 6)));
  EXPECT_EQ(f.getSize(), 6u);
}

// After setSize shrank the image below the write position, a write fails
// cleanly and the string stays as it was.
TEST(StringImage, WritePastAShrunkenImage) {
  ZEFString s(std::string(20, 'a'));
  StringDBBinaryFile f(&s, 1);
  f.setPosition(15);
  f.setSize(10);
  const Thrown t = thrownBy([&] { f.write(ZEFString("xyz")); });
  EXPECT_EQ(t.code, zef_err::kFileWrite);
  // Three bytes at position 15 of a 10-byte image. A string image does not fill the space between
  // with zeros the way a file on disk does; it refuses the write.
  EXPECT_EQ(t.message, "write:buf:3:15");
  EXPECT_EQ(s, ZEFString(std::string(10, 'a')));
  EXPECT_EQ(f.getSize(), 10u);
  EXPECT_EQ(f.getWritePosition(), 15u);
  f.setPosition(10);  // the end of the image is a valid place to write again
  f.write(ZEFString("xyz"));
  EXPECT_EQ(s, ZEFString(std::string(10, 'a') + "xyz"));
}

// A string that its owner shortened behind the object's back is never read
// beyond its end.
TEST(StringImage, OwnerShortenedTheString) {
  ZEFString s("0123456789");
  StringDBBinaryFile f(&s, 0);
  // The object refers to this string and must go by its present length: 8 bytes are wanted and 2
  // are there.
  s.resize(2);
  char buf[8];
  uint64_t n = 8;
  EXPECT_EQ(codeOf([&] { f.read(buf, n); }), zef_err::kFileRead);
  f.setPosition(5);
  EXPECT_EQ(codeOf([&] { f.write(ZEFString("x")); }), zef_err::kFileWrite);
  EXPECT_EQ(s, ZEFString("01"));
}

TEST(StringImage, UnsupportedOperations) {
  ZEFString s;
  StringDBBinaryFile f(&s, 1);
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"openExisting", [&] { f.openExisting("x", 0); }},
      {"openTmpFile", [&] { f.openTmpFile(); }},
      {"close", [&] { f.close(); }},
  };
  // codeOf cannot serve here, since it catches nothing but ZEFException and these calls throw a
  // plain std::logic_error. The ZEFException handler stands first so that such an exception is
  // always reported as the wrong kind.
  for (const auto& op : ops) {
    try {
      op.second();
      ADD_FAILURE() << op.first << " did not throw";
    } catch (const ZEFException&) {
      ADD_FAILURE() << op.first << " threw a ZEFException";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "not implemented") << op.first;
    }
  }
  // Unlike the calls above, openNew is accepted and does nothing that shows, even though the image
  // is already in use.
  EXPECT_NO_THROW(f.openNew("ignored"));
  EXPECT_EQ(codeOf([&] { StringDBBinaryFile g(nullptr, 0); }), zef_err::kInvalidArgument);
}
