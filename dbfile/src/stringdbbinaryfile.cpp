/*
 * Presents a string in memory through the interface of a binary file. The string belongs to the
 * caller and must outlive this object, which keeps only a pointer, a cached size and separate read
 * and write positions. Reads advance the first position and writes the second, while setPosition
 * moves both together. Range and allocation failures in reading, writing and resizing surface as
 * ZEFDBException.
 */
#include "stringdbbinaryfile.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/stringdbbinaryfile";

// Throws std::logic_error, which a handler for ZEFDBException does not catch.
[[noreturn]] void notImplemented() { throw std::logic_error("not implemented"); }

}  // namespace

StringDBBinaryFile::StringDBBinaryFile(ZEFString* imageString, int /*accessMode*/)
    : image(imageString), imageSize(0), readPosition(0), writePosition(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "StringDBBinaryFile::ctor");
  if (image == nullptr) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument, "args cannot be NULL");
  imageSize = image->size();
}

StringDBBinaryFile::~StringDBBinaryFile() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "StringDBBinaryFile::dtor");
}

// The string was attached in the constructor, so nothing is opened, and existing contents and
// positions stay as they are.
void StringDBBinaryFile::openNew(const ZEFString& /*fileName*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "openNew");
}

void StringDBBinaryFile::openExisting(const ZEFString& /*fileName*/, int /*accessMode*/) { notImplemented(); }

void StringDBBinaryFile::openTmpFile() { notImplemented(); }

void StringDBBinaryFile::close() { notImplemented(); }

void StringDBBinaryFile::checkReadable(uint64_t length) const {
  // The string's own size bounds the read too, in case its owner shortened it.
  const uint64_t limit = imageSize < image->size() ? imageSize : image->size();
  // The position is tested first so that the subtraction cannot wrap. With limit 10 and position
  // 8, a length of 2 passes and 3 throws; a read is never shortened.
  if (readPosition > limit || length > limit - readPosition) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileRead,
                         "read:buf:" + std::to_string(length) + ":" + std::to_string(readPosition));
  }
}

void StringDBBinaryFile::read(void* buffer, uint64_t& length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "read");
  checkReadable(length);
  if (length != 0) std::memcpy(buffer, image->data() + readPosition, length);
  readPosition += length;
}

void StringDBBinaryFile::read(ZEFString& out, uint64_t length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "read");
  checkReadable(length);
  out.assign(image->data() + readPosition, length);
  readPosition += length;
}

const ZEFConstString& StringDBBinaryFile::getFileName() const { return fileName; }

void StringDBBinaryFile::writeBytes(const char* data, uint64_t length) {
  // A position equal to the size is allowed and appends; one beyond it would leave a gap and is
  // refused.
  if (writePosition > imageSize || writePosition > image->size()) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "write:buf:" + std::to_string(length) + ":" + std::to_string(writePosition));
  }
  try {
    // Overwrites what exists and extends the string for the rest: with size 10 and position 8,
    // writing 5 bytes replaces 2 and appends 3, giving size 13.
    image->replace(writePosition, length, data, length);
  } catch (const std::length_error&) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "write:buf:" + std::to_string(length) + ":" + std::to_string(writePosition));
  } catch (const std::bad_alloc&) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "write:buf:" + std::to_string(length) + ":" + std::to_string(writePosition));
  }
  writePosition += length;
  imageSize = image->size();
}

void StringDBBinaryFile::write(const void* data, const uint64_t& length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "write");
  writeBytes(static_cast<const char*>(data), length);
}

void StringDBBinaryFile::write(const ZEFString& data) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "write");
  writeBytes(data.data(), data.size());
}

// A target out of range throws nothing: both positions stay and the old read position is returned,
// so a caller must compare the result. FromCurrent counts from the read position, even after a
// write. An origin other than FromCurrent or FromEnd counts from the start.
uint64_t StringDBBinaryFile::setPosition(const int64_t& offset, const int& origin) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPosition");
  uint64_t base = 0;
  if (origin == FromCurrent) {
    base = readPosition;
  } else if (origin == FromEnd) {
    base = imageSize;
  }
  // target = base + offset, accepted only within [0, imageSize]; worked out
  // without overflow for every offset.
  bool inside = false;
  uint64_t target = 0;
  if (offset >= 0) {
    const uint64_t forward = static_cast<uint64_t>(offset);
    inside = base <= imageSize && forward <= imageSize - base;
    target = base + forward;
  } else {
    // Negating the lowest int64_t directly would overflow, so 1 is added before the negation and
    // again after it, in unsigned arithmetic. For -3 this gives 2, then 3.
    const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    inside = back <= base && base - back <= imageSize;
    target = base - back;
  }
  if (inside) {
    readPosition = target;
    writePosition = target;
  }
  return readPosition;
}

// The positions are not adjusted. After shrinking from 10 to 4 with both at 8, reads and writes
// throw until setPosition moves back inside; from there an offset of -5 with FromCurrent reaches
// 3.
void StringDBBinaryFile::setSize(uint64_t size) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setSize");
  try {
    image->resize(size);
  } catch (const std::length_error&) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite, "setSize:buf:" + std::to_string(size));
  } catch (const std::bad_alloc&) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite, "setSize:buf:" + std::to_string(size));
  }
  imageSize = size;
}
