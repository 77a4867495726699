/*
 * Keeps one process-wide record of a planned fault and, in builds that define ZEF_FAULT_WRAP,
 * supplies the wrappers that consult it. A wrapped call first asks next(), which advances the
 * counter while armed and answers pass, fail or short; the wrapper then forwards to the real call,
 * moves fewer bytes, or reports an error in the form its caller expects. A test arms the state,
 * runs an operation and reads back whether, and in which call, the fault struck.
 */
#include "faultfs.h"

#include <cerrno>
#include <cstdio>

#include <sys/types.h>
#include <unistd.h>

#include "zef/zeffile.h"

namespace zeffault {
namespace {

// One instance serves the whole process and starts disarmed, so calls made before the first arm()
// pass uncounted. The calls failAt to failLast, both included and counted from 1, are the ones
// that fail.
struct State {
  bool armed = false;
  bool sticky = false;
  Fault fault = Fault::IOError;
  uint64_t failAt = 0;
  uint64_t failLast = 0;  // with sticky: no end
  uint64_t count = 0;
  bool fired = false;
  // Holds only the pointer, so the names given to next() must outlive the state; the wrappers pass
  // string literals.
  const char* firstCall = "";
};

State& state() {
  static State s;
  return s;
}

enum class Outcome { Pass, Fail, Short };

// Counts one call and tells how it goes.
Outcome next(const char* name, bool transfer) {
  State& s = state();
  if (!s.armed) return Outcome::Pass;
  ++s.count;
  // With failAt 3 and failLast 3, calls 1 and 2 pass, 3 fails and 4 passes again; sticky drops the
  // upper bound, so 4 and all later ones fail too.
  if (s.count < s.failAt || (!s.sticky && s.count > s.failLast)) return Outcome::Pass;
  if (!s.fired) s.firstCall = name;
  s.fired = true;
  // A call that moves no data cannot be short, so under ShortMove it fails outright.
  return transfer && s.fault == Fault::ShortMove ? Outcome::Short : Outcome::Fail;
}

int faultErrno() { return state().fault == Fault::NoSpace ? ENOSPC : EIO; }

// The wrappers test this before next(), so a call on descriptors 0 to 2 does not advance the count
// and shift which call is the k-th.
bool counted(int fd) { return fd > 2; }

}  // namespace

const char* faultName(Fault f) {
  switch (f) {
    case Fault::IOError:
      return "EIO";
    case Fault::NoSpace:
      return "ENOSPC";
    case Fault::ShortMove:
      return "short transfer";
  }
  return "?";
}

#ifdef ZEF_FAULT_WRAP
bool available() { return true; }
#else
// Without the wrappers nothing calls next(), so an armed fault would never fire; the tests ask
// here first and skip.
bool available() { return false; }
#endif

void arm(uint64_t k, Fault fault, bool sticky) {
  State& s = state();
  // Clears the count and the fired mark of an earlier run, so that k counts from this point.
  s = State();
  s.failAt = k;
  s.failLast = k;
  s.fault = fault;
  s.sticky = sticky;
  s.armed = true;
}

void armSpan(uint64_t k, uint64_t n, Fault fault) {
  arm(k, fault, false);
  // Must follow arm(), which sets failLast to k. For k = 5 and n = 3 the last failing call is 7; n
  // = 0 acts like n = 1.
  state().failLast = k + (n == 0 ? 0 : n - 1);
}

// Leaves the count and the fired mark in place, so they can still be read until the next arm().
void disarm() { state().armed = false; }
uint64_t calls() { return state().count; }
bool fired() { return state().fired; }
std::string firedCall() { return state().firstCall; }

}  // namespace zeffault

#ifdef ZEF_FAULT_WRAP

using zeffault::Outcome;

// The real calls, as the linker's --wrap names them, and the wrappers it
// sends the calls to: the names are the linker's (reserved identifiers, and
// mangled ones for the toolkit's C++ functions).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_unlink(const char* path);
// The mangled names encode the parameter types (here i for int, m for unsigned long), so a changed
// toolkit signature needs a new name in the declaration, the wrapper and the linker option alike.
int __real__Z10zef_chsizeim(int fd, uint64_t size);
int64_t __real__Z12zef_filesizei(int fd);
int __real__Z17zef_openExclusiveRiRK9ZEFStringijPi(int& fd, const ZEFString& path, int flags, unsigned perm,
                                                   int* lockError);
int __real__Z18zef_openSharedReadRiRK9ZEFStringiPi(int& fd, const ZEFString& path, int flags, int* lockError);
std::FILE* __real__Z11zef_tmpfileR9ZEFStringRb(ZEFString& path, bool& deleteOnClose);
int __real__Z17zef_deletetmpfileRK9ZEFString(const ZEFString& path);
int __real__Z10zef_renamePKcS0_(const char* from, const char* to);

ssize_t __wrap_read(int fd, void* buf, size_t n) {
  if (!zeffault::counted(fd)) return __real_read(fd, buf, n);
  switch (zeffault::next("read", true)) {
    case Outcome::Pass:
      return __real_read(fd, buf, n);
    case Outcome::Short:
      // The caller sees a successful read of at most half the request and has to notice the
      // missing bytes itself.
      return __real_read(fd, buf, n / 2);
    case Outcome::Fail:
      break;
  }
  errno = zeffault::faultErrno();
  return -1;
}

ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (!zeffault::counted(fd)) return __real_write(fd, buf, n);
  switch (zeffault::next("write", true)) {
    case Outcome::Pass:
      return __real_write(fd, buf, n);
    case Outcome::Short: {
      // Torn where a kill or a full disk tears it, at a page boundary; a
      // write within one page goes whole or not at all.
      const off_t at = __real_lseek(fd, 0, SEEK_CUR);
      // Bytes left up to the next page boundary: at offset 10000 that is 4096 - 1808 = 2288, so a
      // write of 5000 bytes stops at 12288, while one of 2000 fits in the page and fails whole.
      const size_t part = at < 0 ? 0 : static_cast<size_t>(4096 - at % 4096);
      if (part < n) return __real_write(fd, buf, part);
      break;
    }
    case Outcome::Fail:
      break;
  }
  errno = zeffault::faultErrno();
  return -1;
}

off_t __wrap_lseek(int fd, off_t offset, int whence) {
  if (!zeffault::counted(fd) || zeffault::next("lseek", false) == Outcome::Pass) {
    return __real_lseek(fd, offset, whence);
  }
  // EIO even when the fault is NoSpace; only wrappers that use faultErrno() report ENOSPC.
  errno = EIO;
  return -1;
}

int __wrap_fsync(int fd) {
  if (!zeffault::counted(fd) || zeffault::next("fsync", false) == Outcome::Pass) return __real_fsync(fd);
  errno = zeffault::faultErrno();
  return -1;
}

// A failed close has still released the descriptor, as on Linux.
int __wrap_close(int fd) {
  if (!zeffault::counted(fd) || zeffault::next("close", false) == Outcome::Pass) return __real_close(fd);
  // Runs before errno is set, since the real close may change errno itself.
  __real_close(fd);
  errno = EIO;
  return -1;
}

int __wrap_unlink(const char* path) {
  if (zeffault::next("unlink", false) == Outcome::Pass) return __real_unlink(path);
  errno = EIO;
  return -1;
}

int __wrap__Z10zef_chsizeim(int fd, uint64_t size) {
  if (!zeffault::counted(fd) || zeffault::next("zef_chsize", false) == Outcome::Pass) {
    return __real__Z10zef_chsizeim(fd, size);
  }
  errno = zeffault::faultErrno();
  return -1;
}

int64_t __wrap__Z12zef_filesizei(int fd) {
  if (!zeffault::counted(fd) || zeffault::next("zef_filesize", false) == Outcome::Pass) {
    return __real__Z12zef_filesizei(fd);
  }
  errno = EIO;
  return -1;
}

int __wrap__Z17zef_openExclusiveRiRK9ZEFStringijPi(int& fd, const ZEFString& path, int flags, unsigned perm,
                                                   int* lockError) {
  if (zeffault::next("zef_openExclusive", false) == Outcome::Pass) {
    return __real__Z17zef_openExclusiveRiRK9ZEFStringijPi(fd, path, flags, perm, lockError);
  }
  // The toolkit's open functions hand back the error code as their result, not through errno, and
  // the descriptor is set to -1 so that the caller holds none.
  fd = -1;
  return zeffault::faultErrno();
}

int __wrap__Z18zef_openSharedReadRiRK9ZEFStringiPi(int& fd, const ZEFString& path, int flags, int* lockError) {
  if (zeffault::next("zef_openSharedRead", false) == Outcome::Pass) {
    return __real__Z18zef_openSharedReadRiRK9ZEFStringiPi(fd, path, flags, lockError);
  }
  fd = -1;
  return EIO;
}

std::FILE* __wrap__Z11zef_tmpfileR9ZEFStringRb(ZEFString& path, bool& deleteOnClose) {
  if (zeffault::next("zef_tmpfile", false) == Outcome::Pass) {
    return __real__Z11zef_tmpfileR9ZEFStringRb(path, deleteOnClose);
  }
  errno = zeffault::faultErrno();
  return nullptr;
}

// Reported as failed, but done, so that no test leaves a file behind.
int __wrap__Z17zef_deletetmpfileRK9ZEFString(const ZEFString& path) {
  const int result = __real__Z17zef_deletetmpfileRK9ZEFString(path);
  if (zeffault::next("zef_deletetmpfile", false) == Outcome::Pass) return result;
  return EIO;
}

int __wrap__Z10zef_renamePKcS0_(const char* from, const char* to) {
  if (zeffault::next("zef_rename", false) == Outcome::Pass) return __real__Z10zef_renamePKcS0_(from, to);
  errno = EIO;
  return -1;
}
}
// NOLINTEND(bugprone-reserved-identifier)

#endif  // ZEF_FAULT_WRAP
