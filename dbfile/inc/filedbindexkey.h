// FileDBIndexKey: a byte-string key of an index, held inline up to 24 bytes
// (every SHA-1 digest and most labels) and on the heap beyond, so that an
// index entry costs no allocation of its own for its key.
//
// Keys are ordered as ZEFBuffer::compare orders them: bytes compared
// unsigned, a key that is a prefix of another first.
#ifndef DBFILE_FILEDBINDEXKEY_H
#define DBFILE_FILEDBINDEXKEY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zef/zefbuffer.h"

class FileDBIndexKey {
 public:
  static constexpr size_t kInline = 24;

  explicit FileDBIndexKey(const ZEFBuffer& b) : length_(b.getLength()) {
    uint8_t* to = inline_;
    if (length_ > kInline) {
      heap_.reset(new uint8_t[length_]);
      to = heap_.get();
    }
    if (length_ != 0) std::memcpy(to, b.getData(), length_);
  }
  FileDBIndexKey(FileDBIndexKey&&) noexcept = default;
  FileDBIndexKey& operator=(FileDBIndexKey&&) noexcept = default;

  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t length() const { return length_; }

  static int compare(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    const size_t n = aLength < bLength ? aLength : bLength;
    const int c = n == 0 ? 0 : std::memcmp(a, b, n);
    if (c != 0) return c;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
  }
  int compare(const ZEFBuffer& b) const { return compare(data(), length_, b.getData(), b.getLength()); }
  int compare(const FileDBIndexKey& k) const { return compare(data(), length_, k.data(), k.length_); }

 private:
  size_t length_;
  uint8_t inline_[kInline];
  std::unique_ptr<uint8_t[]> heap_;
};

// Sorts an index's entries by key, equal keys in the order they came
// (`order`): the one sort of a bulk fill, which allocates nothing.
template <class Entry>
void sortByKeyInOrder(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.order < b.order);
  });
}

#endif  // DBFILE_FILEDBINDEXKEY_H
