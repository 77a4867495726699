// The flush wrappers of zefbench::SyncClock (benchsupport.h). Include from
// exactly one source file of a program: it defines fsync and fdatasync for
// the whole process, which call the C library's own after timing them.
// A program whose shared libraries are to be timed too (SQLite under NSS)
// exports the two symbols from the executable (--export-dynamic-symbol).
#ifndef ZEF_BENCH_SYNCCLOCK_H
#define ZEF_BENCH_SYNCCLOCK_H

#include <dlfcn.h>

#include <chrono>

#include "benchsupport.h"

namespace zefbench {

template <const char* Name>
int timedSync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, Name));
  if (!SyncClock::running.load(std::memory_order_relaxed)) return real(fd);
  const auto start = std::chrono::steady_clock::now();
  const int rc = real(fd);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  SyncClock::calls.fetch_add(1);
  SyncClock::nanoseconds.fetch_add(static_cast<uint64_t>(ns.count()));
  return rc;
}

inline constexpr char kFsyncName[] = "fsync";
inline constexpr char kFdatasyncName[] = "fdatasync";

}  // namespace zefbench

// Defined here on purpose: one definition per program (see above).
// NOLINTBEGIN(misc-definitions-in-headers)
extern "C" int fsync(int fd) { return zefbench::timedSync<zefbench::kFsyncName>(fd); }
extern "C" int fdatasync(int fd) { return zefbench::timedSync<zefbench::kFdatasyncName>(fd); }
// NOLINTEND(misc-definitions-in-headers)

#endif  // ZEF_BENCH_SYNCCLOCK_H
