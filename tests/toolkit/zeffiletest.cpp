// File functions: holds between processes (proved with fork), byte-range
// locks, temporary files, sizes and path names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "testsupport.h"
#include "zef/zeffile.h"

namespace {

// Checks the zef_ file functions on real files. Most hold tests take one hold in the test process
// with holdHere and let openInChild fork a process that tries another open of the same path. The
// child reports through its exit status, so the Outcome values double as exit codes. A hold lasts
// as long as its descriptor stays open, which makes the order of the close calls part of what is
// tested. The later tests cover byte-range locks, temporary files, path folding and renaming.
enum Outcome { kOpened = 0, kLockRefused = 1, kOpenFailed = 2, kChildDied = 3 };
enum Hold { kNone, kExclusive, kShared };

const char* holdName(Hold h) { return h == kExclusive ? "exclusive" : h == kShared ? "shared" : "none"; }

// Tries an open with a hold in a child process. The child has ten seconds:
// an open that waited for the hold instead of refusing it would die there.
Outcome openInChild(const ZEFString& path, Hold hold, int flags = O_RDWR) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    int fd = -1;
    int lockError = 0;
    // flags counts only for an exclusive ask. Any other hold, kNone included, opens shared with
    // O_RDONLY.
    int r = hold == kExclusive ? zef_openExclusive(fd, path, flags, 0, &lockError)
                               : zef_openSharedRead(fd, path, O_RDONLY, &lockError);
    // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent, so the
    // child cannot repeat the parent's output.
    if (r == 0 && fd >= 0) _exit(kOpened);
    // A refusal must show all three signs: -1 returned, a lock error set and no descriptor.
    // Anything else that is not a success counts as kOpenFailed.
    _exit(r == -1 && lockError != 0 && fd == -1 ? kLockRefused : kOpenFailed);
  }
  int status = 0;
  // WEXITSTATUS has a meaning only after a normal exit, so a failed fork and a child ended by the
  // alarm's signal both become kChildDied.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kChildDied;
  return static_cast<Outcome>(WEXITSTATUS(status));
}

// The caller gets the descriptor and must close it to end the hold. A failure is recorded without
// stopping the test, as the fatal ASSERT macros cannot be used in a function that returns a value.
int holdHere(const ZEFString& path, Hold hold) {
  int fd = -1;
  int lockError = 0;
  int r = hold == kExclusive ? zef_openExclusive(fd, path, O_RDWR, 0, &lockError)
                             : zef_openSharedRead(fd, path, O_RDONLY, &lockError);
  EXPECT_EQ(r, 0) << "lock error " << lockError;
  return fd;
}

class FileHolds : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so a test that truncates the file does not affect
  // the next one.
  void SetUp() override { zeftest::writeFile(path_.str(), "0123456789"); }
  // Must stay declared before path_, whose initializer calls dir_.file(); members are built in
  // declaration order.
  zeftest::TempDir dir_;
  ZEFString path_{dir_.file("table.keydb")};
};

TEST_F(FileHolds, AHoldRefusesOrAdmitsAnotherProcessAtOnce) {
  struct Case {
    Hold parent, child;
    Outcome expected;
  } const cases[] = {
      {kExclusive, kExclusive, kLockRefused}, {kExclusive, kShared, kLockRefused},
      {kShared, kExclusive, kLockRefused},    {kShared, kShared, kOpened},
      {kNone, kExclusive, kOpened},           {kNone, kShared, kOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("held ") + holdName(c.parent) + ", child asks " + holdName(c.child));
    int fd = c.parent == kNone ? -1 : holdHere(path_, c.parent);
    EXPECT_EQ(openInChild(path_, c.child), c.expected);
    if (fd >= 0) {
      ASSERT_EQ(::close(fd), 0);
      // Closing the descriptor gives the hold back.
      EXPECT_EQ(openInChild(path_, kExclusive), kOpened);
    }
  }
}

TEST_F(FileHolds, SharedHoldsCoexistAndTheLastCloseReleases) {
  int a = holdHere(path_, kShared);
  int b = holdHere(path_, kShared);
  EXPECT_EQ(openInChild(path_, kShared), kOpened);
  EXPECT_EQ(openInChild(path_, kExclusive), kLockRefused);
  ::close(a);
  // The hold behind b must outlive the close of a. Process-owned fcntl locks would fail here,
  // because closing any descriptor of a file drops all the locks the process has on it.
  EXPECT_EQ(openInChild(path_, kExclusive), kLockRefused);
  ::close(b);
  EXPECT_EQ(openInChild(path_, kExclusive), kOpened);
}

// A writer that waits for readers announces its intent: readers already in
// keep their holds, new ones are refused, the writer itself (and any other
// writer) still opens once the readers have gone, and withdrawing the
// intent lets readers in again. A second writer cannot announce meanwhile.
TEST_F(FileHolds, AWritersIntentTurnsNewReadersAway) {
  int reader = holdHere(path_, kShared);
  int intent = -1;
  ASSERT_EQ(zef_announceWrite(intent, path_), 0);
  int second = -1;
  EXPECT_NE(zef_announceWrite(second, path_), 0);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(openInChild(path_, kShared), kLockRefused);
  EXPECT_EQ(openInChild(path_, kExclusive), kLockRefused) << "the reader already in still holds";
  ::close(reader);
  // The intent is still announced here, so this shows that it turns away shared asks only.
  EXPECT_EQ(openInChild(path_, kExclusive), kOpened);
  // The writer takes its hold before the intent is closed, so that no reader can get in between.
  int writer = holdHere(path_, kExclusive);
  ::close(intent);
  EXPECT_EQ(openInChild(path_, kShared), kLockRefused) << "the writer holds";
  ::close(writer);
  EXPECT_EQ(openInChild(path_, kShared), kOpened);
}

TEST_F(FileHolds, HoldsBelongToTheOpenNotToTheProcess) {
  // No fork is needed: a process-owned lock would let the same process in a second time, while a
  // hold tied to the open refuses it.
  int fd = holdHere(path_, kExclusive);
  int second = -1;
  int lockError = 0;
  EXPECT_EQ(zef_openSharedRead(second, path_, O_RDONLY, &lockError), -1);
  EXPECT_NE(lockError, 0);
  EXPECT_EQ(second, -1);
  ::close(fd);
}

TEST_F(FileHolds, TruncatingOpenNeverCutsAHeldFile) {
  int fd = holdHere(path_, kExclusive);
  EXPECT_EQ(openInChild(path_, kExclusive, O_RDWR | O_TRUNC), kLockRefused);
  // O_TRUNC given to a plain open() would empty the file before any hold could be asked for. The
  // ten bytes still being there shows that a refused open cuts nothing.
  EXPECT_EQ(zeftest::readFile(path_.str()), "0123456789");
  ::close(fd);
  // Unheld, the truncation takes place.
  EXPECT_EQ(openInChild(path_, kExclusive, O_RDWR | O_TRUNC), kOpened);
  EXPECT_EQ(zeftest::readFile(path_.str()), "");
}

TEST_F(FileHolds, OpenFailuresReturnTheSystemError) {
  // Two cases need care. A plain open() of a directory with O_RDONLY succeeds, yet EISDIR is
  // expected. The last path has 13 bytes: 11 for table.keydb, a NUL and an x. Read as a C string
  // it would name table.keydb, so it must fail with EINVAL.
  struct Case {
    ZEFString path;
    int flags;
    int expected;
  } const cases[] = {
      {path_, O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {ZEFString(dir_.file("missing")), O_RDWR, ENOENT},
      {ZEFString(dir_.path()), O_RDONLY, EISDIR},
      {ZEFString(""), O_RDWR, ENOENT},
      {ZEFString(std::string("table.keydb\0x", 13)), O_RDWR, EINVAL},
  };
  for (const Case& c : cases) {
    // Starts at 7 so that the -1 expected below proves the function reset it. A lockError of 0
    // tells these failures from a refused hold.
    int fd = 7;
    int lockError = 0;
    EXPECT_EQ(zef_openExclusive(fd, c.path, c.flags, 0600, &lockError), c.expected) << c.path;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(lockError, 0);
  }
  int fd = 7;
  EXPECT_EQ(zef_openSharedRead(fd, ZEFString(dir_.path()), O_RDONLY), EISDIR);
  EXPECT_EQ(fd, -1);
  // A new file is made with the permission asked for.
  ASSERT_EQ(zef_openExclusive(fd, ZEFString(dir_.file("new.keydb")), O_RDWR | O_CREAT | O_EXCL, 0600), 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The mask drops the file type bits. A usual umask such as 022 takes nothing from 0600, so the
  // value can be compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
}

TEST_F(FileHolds, ByteRangeLocksConflictOnlyWhereTheyOverlap) {
  int mine = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  // Locks bytes 4, 5 and 6. Below, bytes 0 to 3 end just before the range and are granted, while
  // byte 6 is its last byte and is refused until the unlock.
  ASSERT_EQ(zef_lockfile(mine, 4, 3, 1), 0);
  auto tryInChild = [this](uint64_t offset, uint64_t length, int mode) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      // The child opens the file itself, since an inherited descriptor shares the parent's open
      // file description and any lock tied to that.
      int fd = ::open(path_.c_str(), O_RDWR);
      _exit(zef_lockfile(fd, offset, length, mode) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryInChild(0, 4, 1), 0);
  EXPECT_EQ(tryInChild(6, 1, 0), 1);
  EXPECT_EQ(zef_unlockfile(mine, 4, 3), 0);
  EXPECT_EQ(tryInChild(6, 1, 0), 0);
  EXPECT_NE(zef_lockfile(-1, 0, 1, 1), 0);
  ::close(mine);
}

TEST(TemporaryFile, MadeInTMPDIRAndDeletedByName) {
  zeftest::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old is only compared
  // with null.
  const std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  ZEFString path;
  bool deleteOnClose = false;
  std::FILE* f = zef_tmpfile(path, deleteOnClose);
  // Restored before the first ASSERT, which could leave the test early with TMPDIR still changed
  // for later tests.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(deleteOnClose);
  EXPECT_EQ(path.str().rfind(dir.path() + "/", 0), 0u) << path;
  int fd = zef_fileno(f);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_EQ(zef_filesize(fd), 3);
  EXPECT_EQ(zef_chsize(fd, 100), 0);
  EXPECT_EQ(zef_filesize(fd), 100);
  EXPECT_EQ(zef_chsize(fd, 1), 0);
  EXPECT_EQ(zef_filesize(fd), 1);
  EXPECT_EQ(std::fclose(f), 0);
  // The file outlives fclose: deleteOnClose leaves the deletion to the caller. A second deletion
  // returns ENOENT itself, not -1.
  EXPECT_EQ(zef_access(path, 0), 0);
  EXPECT_EQ(zef_deletetmpfile(path), 0);
  EXPECT_EQ(zef_access(path, 0), -1);
  EXPECT_EQ(zef_deletetmpfile(path), ENOENT);
  EXPECT_EQ(zef_filesize(-1), -1);
  EXPECT_EQ(zef_fileno(nullptr), -1);
}

TEST(FullPath, FoldsDotsWithoutResolvingLinks) {
  zeftest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("real/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real/sub", dir.file("link").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  // Folding works on the text alone. In /a/b/../../.. the first two steps up remove b and a, and
  // the third stays at the root.
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/..", "/"},
      {"/", "/"},
      {"/a/b/../../..", "/"},
      {"rel/x/../y", here + "/rel/y"},
      {".", here},
      {dir.file("link"), dir.file("link")},
      {dir.file("link/.."), dir.path()},  // lexically; the link's target would give .../real
  };
  for (const Case& c : cases) {
    ZEFString out;
    ASSERT_EQ(zef_fullpath(out, ZEFString(c.in)), 0) << c.in;
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
  ZEFString out;
  // Cleared first, so that a nonzero errno afterwards must come from the failed call.
  errno = 0;
  EXPECT_EQ(zef_fullpath(out, ZEFString("")), -1);
  EXPECT_NE(errno, 0);
}

TEST(PathNames, AccessAndRename) {
  zeftest::TempDir dir;
  zeftest::writeFile(dir.file("a"), "x");
  EXPECT_EQ(zef_access(ZEFString(dir.file("a")), 0), 0);
  EXPECT_EQ(zef_access(ZEFString(dir.file("b")), 0), -1);
  EXPECT_EQ(zef_rename(dir.file("a").c_str(), dir.file("b").c_str()), 0);
  EXPECT_EQ(zef_access(ZEFString(dir.file("a")), 0), -1);
  EXPECT_EQ(zef_access(ZEFString(dir.file("b")), 0), 0);
  errno = 0;
  EXPECT_EQ(zef_rename(dir.file("a").c_str(), dir.file("c").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
