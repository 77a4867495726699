// Helpers shared by the core sources of the toolkit (not installed).
#ifndef ZEF_CORE_CORESUPPORT_H
#define ZEF_CORE_CORESUPPORT_H

#include <cstddef>
#include <cstring>

namespace zef_core {

// The order of two byte strings: by their bytes as unsigned char over the
// shorter length, then the shorter first. -1, 0 or 1.
inline int compareBytes(const void* a, size_t aSize, const void* b, size_t bSize) {
  const size_t n = aSize < bSize ? aSize : bSize;
  if (n != 0) {
    // memcmp compares as unsigned char.
    const int c = std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (aSize == bSize) return 0;
  return aSize < bSize ? -1 : 1;
}

}  // namespace zef_core

#endif  // ZEF_CORE_CORESUPPORT_H
