/*
 * Moves integers, byte runs and length-prefixed buffers in and out of a byte area of fixed
 * capacity through one cursor. Writing and reading share that cursor: put, get and read start at
 * position and advance it, while end marks how far the area has been filled. A caller that has
 * just written must therefore move back, for instance with setPosition(0), before reading the same
 * bytes. Integers are stored most significant byte first, whatever the machine's own order. A
 * request that does not fit is refused with an exception before its bytes are copied.
 */
#include "filedbbuffer.h"

#include <cstring>

#include "filedbbinaryfile.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbbuffer";

[[noreturn]] void refuse(int line) { throw ZEFDBException(kSourcePath, line, zef_err::kInvalidArgument); }

}  // namespace

FileDBBuffer::FileDBBuffer(uint32_t capacity) : ZEFASNBuffer(capacity), end(0), position(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBBuffer::ctor");
  FileDBBuffer::reset();
}

FileDBBuffer::~FileDBBuffer() { ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBBuffer::dtor"); }

void FileDBBuffer::reset() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "reset");
  ZEFASNBuffer::reset();
  end = 0;
  position = 0;
}

size_t FileDBBuffer::getUsedLength() const { return static_cast<size_t>(end); }

// The bounds are taken from the base's current length at every access, so
// that no sequence of the base's own operations (truncate, crop) can make an
// access reach outside the area.

void FileDBBuffer::setPosition(uint64_t p) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPosition");
  // p may equal end, to append, but not the capacity: in a full buffer of 16 bytes setPosition(16)
  // is refused, although put and get may themselves leave position there.
  if (p >= getCapacity() || p > end) refuse(__LINE__);
  position = p;
}

void FileDBBuffer::put(const void* bytes, uint64_t n) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "put");
  const uint64_t capacity = getCapacity();
  // Subtracting instead of adding keeps a huge n from wrapping: with capacity 100 and position 90,
  // n may be at most 10. The first test keeps the subtraction from underflowing if the base has
  // shrunk below position.
  if (position > capacity || n > capacity - position) refuse(__LINE__);
  if (n != 0) std::memcpy(getData() + position, bytes, n);
  position += n;
  // Overwriting earlier bytes leaves end alone; only a write past it extends what get may read.
  if (position > end) end = position;
}

void FileDBBuffer::put(const uint32_t& value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put(bytes, sizeof bytes);
}

void FileDBBuffer::put(const uint16_t& value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  put(bytes, sizeof bytes);
}

void FileDBBuffer::put(const uint8_t& value) { put(&value, 1); }

// Writes a 4-byte length and then the bytes, the form get(ZEFBuffer&) expects; an empty buffer
// takes 4 bytes. The two puts are checked separately, so when only the bytes do not fit, the
// length is already written and position stands after it.
void FileDBBuffer::put(const ZEFBuffer& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "put");
  if (value.getLength() > UINT32_MAX) refuse(__LINE__);
  const uint32_t length = static_cast<uint32_t>(value.getLength());
  put(length);
  if (length != 0) put(value.getData(), length);
}

void FileDBBuffer::get(void* bytes, uint64_t n) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "get");
  const uint64_t capacity = getCapacity();
  const uint64_t limit = end < capacity ? end : capacity;
  if (position > limit || n > limit - position) refuse(__LINE__);
  if (n != 0) std::memcpy(bytes, getData() + position, n);
  position += n;
}

void FileDBBuffer::get(uint32_t& value) {
  uint8_t b[4];
  get(b, sizeof b);
  // Mirrors put: the bytes 00 00 01 02 give 258.
  value = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

void FileDBBuffer::get(uint16_t& value) {
  uint8_t b[2];
  get(b, sizeof b);
  value = static_cast<uint16_t>((b[0] << 8) | b[1]);
}

void FileDBBuffer::get(uint8_t& value) { get(&value, 1); }

void FileDBBuffer::get(ZEFBuffer& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "get");
  uint32_t length = 0;
  get(length);
  if (length == 0) {
    // Assigned explicitly so that the caller's buffer does not keep what it held before.
    value = ZEFBuffer();
    return;
  }
  const uint64_t capacity = getCapacity();
  const uint64_t limit = end < capacity ? end : capacity;
  // Checked before anything is allocated or copied: a hostile length costs
  // nothing.
  if (position > limit || length > limit - position) refuse(__LINE__);
  value.set(getData() + position, length);
  position += length;
}

void FileDBBuffer::read(FileDBBinaryFile& file, uint64_t n) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "read");
  if (n == 0) return;
  const uint64_t capacity = getCapacity();
  if (position > capacity || n > capacity - position) refuse(__LINE__);
  uint64_t count = n;
  file.read(getData() + position, count);
  // Advances by the value count holds after the call, not by n.
  position += count;
  if (position > end) end = position;
}
