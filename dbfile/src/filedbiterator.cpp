#include "filedbiterator.h"

#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbiterator";
}

FileDBIterator::FileDBIterator(const ZEFConstString& tableName) : slotNumber(0), tableName(tableName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBIterator::ctor");
}

FileDBIterator::~FileDBIterator() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBIterator::dtor");
}

bool FileDBIterator::isKindOf(const ZEFString& name) const { return name == getClassName(); }

uint64_t FileDBIterator::getFilePosition(uint64_t headerSize, uint64_t recordLength, uint64_t recordsAllocated) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getFilePosition");
  // slotNumber >= recordsAllocated rather than slotNumber + 1 > recordsAllocated,
  // which wraps for the highest slot number and would name a slot that is not there.
  if (slotNumber >= recordsAllocated) return 0;
  uint64_t offset = 0;
  uint64_t position = 0;
  if (__builtin_mul_overflow(slotNumber, recordLength, &offset) ||
      __builtin_add_overflow(headerSize, offset, &position)) {
    return 0;
  }
  return position;
}
