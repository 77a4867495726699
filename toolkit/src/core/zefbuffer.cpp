// Byte buffers. ZEFBuffer never lets go of memory that held its bytes
// without wiping it first: not on release, not when it shrinks, and not when
// it moves to a larger block.
#include "zef/zefbuffer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ostream>
#include <string>

#include "coresupport.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace {

// Manages byte storage in vectors at two levels of care. ZEFBuffer and ZEFASNBuffer route growth
// and release through reserveWiped and wipeVector, because a vector that reallocates by itself
// frees its old block with the bytes still in it. ZEFFastBuffer uses the plain vector operations
// and wipes nothing. ZEFASNBuffer also mirrors its storage in data_ and length_, which have to be
// refreshed after each change of size. Setters and appenders accept a source that lies inside the
// buffer being changed, by copying it out first.
const char kSource[] = "./toolkit/src/core/zefbuffer";

// A null pointer passes when the length is 0, so an empty source needs no valid address.
void checkData(const void* data, size_t length, int line) {
  if (length != 0 && data == nullptr) throw ZEFException(kSource, line, zef_err::kToolkitArgument, "null data");
}

// Wipes the whole block (size and spare capacity) and releases it.
void wipeVector(std::vector<uint8_t>& v) {
  if (v.capacity() == 0) return;
  // Growing to the full capacity does not reallocate, and it brings the spare bytes into the range
  // that may be written. With 5 bytes in a block of 16, all 16 are cleansed.
  v.resize(v.capacity());
  OPENSSL_cleanse(v.data(), v.size());
  // Swapping with an empty temporary really frees the block; clear() would keep it.
  std::vector<uint8_t>().swap(v);
}

// Makes room for at least n bytes; when the block has to move, the old one
// is wiped after the copy.
void reserveWiped(std::vector<uint8_t>& v, size_t n) {
  if (n <= v.capacity()) return;
  // Doubling keeps repeated appends cheap, and a larger request wins: from capacity 16, asking for
  // 17 gives 32, asking for 100 gives 100.
  size_t cap = v.capacity() * 2;
  if (cap < n) cap = n;
  std::vector<uint8_t> bigger;
  bigger.reserve(cap);
  bigger.assign(v.begin(), v.end());
  wipeVector(v);
  v.swap(bigger);
}

}  // namespace

// --- ZEFBuffer --------------------------------------------------------------

ZEFBuffer::ZEFBuffer(const void* data, size_t length) { set(data, length); }

ZEFBuffer::ZEFBuffer(size_t length) : bytes_(length, 0) {}

ZEFBuffer::ZEFBuffer(const ZEFBuffer& other) : bytes_(other.bytes_) {}

ZEFBuffer::ZEFBuffer(ZEFBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

ZEFBuffer& ZEFBuffer::operator=(const ZEFBuffer& other) {
  if (this != &other) set(other.bytes_.data(), other.bytes_.size());
  return *this;
}

ZEFBuffer& ZEFBuffer::operator=(ZEFBuffer&& other) noexcept {
  if (this != &other) {
    // After the wipe this object holds no block, so the swap leaves the source empty rather than
    // handing it the old bytes.
    wipe();
    bytes_.swap(other.bytes_);
  }
  return *this;
}

ZEFBuffer::~ZEFBuffer() { wipe(); }

void ZEFBuffer::wipe() { wipeVector(bytes_); }

void ZEFBuffer::set(const void* data, size_t length) {
  checkData(data, length, __LINE__);
  if (length == 0) {
    clear();
    return;
  }
  // The source may lie inside this buffer: copy it out of the way first.
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // Both paths below destroy the old content before copying, which would ruin a source inside it.
  // The temporary starts empty, so its own set() skips this branch.
  if (!bytes_.empty() && src >= bytes_.data() && src < bytes_.data() + bytes_.size()) {
    ZEFBuffer copy(data, length);
    *this = std::move(copy);
    return;
  }
  if (length > bytes_.capacity()) {
    wipe();
    bytes_.reserve(length);
  } else {
    // A shorter value would otherwise leave the old tail in the spare capacity: putting 4 bytes
    // over 10 would keep bytes 4 to 9.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  bytes_.assign(src, src + length);
}

void ZEFBuffer::append(const void* data, size_t length) {
  checkData(data, length, __LINE__);
  if (length == 0) return;
  // Written as a subtraction so that the sum of size and length, used below, cannot wrap around.
  if (length > bytes_.max_size() - bytes_.size()) {
    throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "buffer too large");
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // reserveWiped may wipe and free the block the source points into. The nested call reads from a
  // separate block, so it goes straight to the insert.
  if (!bytes_.empty() && src >= bytes_.data() && src < bytes_.data() + bytes_.size()) {
    ZEFBuffer copy(data, length);
    append(copy.getData(), copy.getLength());
    return;
  }
  // With the room made here, insert has no reason to reallocate and drop an unwiped block.
  reserveWiped(bytes_, bytes_.size() + length);
  bytes_.insert(bytes_.end(), src, src + length);
}

void ZEFBuffer::resize(size_t length) {
  if (length < bytes_.size()) {
    // Shrinking a vector only moves its end, so the cut-off bytes are wiped while still in range.
    OPENSSL_cleanse(bytes_.data() + length, bytes_.size() - length);
  } else {
    reserveWiped(bytes_, length);
  }
  bytes_.resize(length, 0);
}

// Wipes the content but keeps the block for reuse, unlike wipe(), which gives it up.
void ZEFBuffer::clear() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

int ZEFBuffer::compare(const ZEFBuffer& other) const {
  return zef_core::compareBytes(bytes_.data(), bytes_.size(), other.bytes_.data(), other.bytes_.size());
}

std::string ZEFBuffer::toHex() const {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes_.size() * 2);
  for (uint8_t b : bytes_) {
    // High nibble first: 0x3f gives '3', then 'f'.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xf]);
  }
  return s;
}

std::ostream& ZEFBuffer::display(std::ostream& out) const { return out << toHex(); }

std::ostream& operator<<(std::ostream& out, const ZEFBuffer& b) { return b.display(out); }

// --- ZEFFastBuffer ----------------------------------------------------------

void ZEFFastBuffer::set(const void* data, size_t length) {
  checkData(data, length, __LINE__);
  const uint8_t* src = static_cast<const uint8_t*>(data);
  if (length == 0) {
    bytes_.clear();
  } else {
    std::vector<uint8_t> copy(src, src + length);  // the source may be inside
    bytes_.swap(copy);
  }
}

void ZEFFastBuffer::append(const void* data, size_t length) {
  checkData(data, length, __LINE__);
  if (length == 0) return;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  if (!bytes_.empty() && src >= bytes_.data() && src < bytes_.data() + bytes_.size()) {
    // A vector may not insert a range of itself, since growing or shifting would invalidate the
    // source iterators.
    std::vector<uint8_t> copy(src, src + length);
    bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  } else {
    bytes_.insert(bytes_.end(), src, src + length);
  }
}

// --- ZEFASNBuffer -----------------------------------------------------------

ZEFASNBuffer::ZEFASNBuffer(size_t length) : storage_(length, 0) {
  data_ = storage_.empty() ? nullptr : storage_.data();
  length_ = storage_.size();
}

ZEFASNCBuffer::~ZEFASNCBuffer() = default;

ZEFASNBuffer::~ZEFASNBuffer() { wipeVector(storage_); }

void ZEFASNBuffer::resize(size_t length) {
  if (length < storage_.size()) {
    OPENSSL_cleanse(storage_.data() + length, storage_.size() - length);
  } else {
    reserveWiped(storage_, length);
  }
  storage_.resize(length, 0);
  data_ = storage_.empty() ? nullptr : storage_.data();
  length_ = storage_.size();
}

void ZEFASNBuffer::set(const uint8_t* data, size_t length) {
  checkData(data, length, __LINE__);
  // The copy is complete before the old storage is wiped; a null source with length 0 gives an
  // empty buffer.
  std::vector<uint8_t> copy(data, data + length);  // the source may be inside
  wipeVector(storage_);
  storage_.swap(copy);
  data_ = storage_.empty() ? nullptr : storage_.data();
  length_ = storage_.size();
}

bool ZEFASNBuffer::isValid() const { return data_ != nullptr && length_ != 0; }

// Only ever shortens; a length at or above the current one changes nothing.
void ZEFASNBuffer::truncate(size_t length) {
  if (length < length_) resize(length);
}

void ZEFASNBuffer::cropFront(size_t n) {
  if (n > storage_.size()) n = storage_.size();
  if (n == 0) return;
  // The ranges may overlap, hence memmove. Cropping 2 of 5 bytes moves bytes 2 to 4 to the front,
  // then resize(3) wipes the stale last two.
  std::memmove(storage_.data(), storage_.data() + n, storage_.size() - n);
  resize(storage_.size() - n);
}

void ZEFASNBuffer::cropBack(size_t n) {
  if (n > storage_.size()) n = storage_.size();
  resize(storage_.size() - n);
}

// Zeroes the content in place; the length and data_ stay as they were.
void ZEFASNBuffer::reset() {
  if (!storage_.empty()) std::memset(storage_.data(), 0, storage_.size());
}

size_t ZEFASNBuffer::getUsedLength() const { return length_; }
