// A STRING connection whose making fails at any allocation: the failure
// reaches the caller, the caller's image is as it was given (a create had
// written a header into it), and nothing is left allocated (LeakSanitizer
// watches the suite). This program's operator new fails the n-th allocation
// of the thread while a countdown is armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "filedbmanager.h"
#include "zef/zef.h"

namespace {
thread_local long g_failAt = 0;  // 0: disarmed
}  // namespace

void* operator new(std::size_t n) {
  if (g_failAt > 0 && --g_failAt == 0) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(StringConnectionAllocation, AFailureAtAnyAllocationLeavesTheCallersImage) {
  const std::string original(80, 'q');  // not a table; a create writes its header over it
  long failures = 0;
  for (long n = 1;; ++n) {
    ZEFString image(original);
    ZEFDBConnectInfo::STRING d(ZEFConstString("image"), image, ZEFPasswordEncryptor(ZEFString("pw")),
                               ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite);
    bool connected = false;
    g_failAt = n;
    try {
      FileDBManager m(d);
      connected = true;
    } catch (const std::bad_alloc&) {
    } catch (const ZEFException&) {
    }
    const bool reached = g_failAt == 0;
    g_failAt = 0;
    if (connected && !reached) break;  // ran through without reaching the n-th allocation
    if (!connected) {
      ++failures;
      ASSERT_EQ(image.str(), original) << "allocation " << n;
    }
    ASSERT_LT(n, 100000);
  }
  EXPECT_GT(failures, 10);
}

}  // namespace
