#include "filedbmultiindex.h"

#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbmultiindex";
}

FileDBMultiIndex::FileDBMultiIndex() : map(new Map) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBMultiIndex::ctor");
  next = map->end();
  stop = map->end();
}

FileDBMultiIndex::~FileDBMultiIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBMultiIndex::dtor");
}

MultiIndexValue* FileDBMultiIndex::find(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  next = map->lower_bound(key);
  stop = map->upper_bound(key);
  return findNext();
}

MultiIndexValue* FileDBMultiIndex::findNext() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "findNext");
  if (next == stop) return nullptr;
  MultiIndexValue* value = &next->second;
  ++next;
  return value;
}

void FileDBMultiIndex::insert(const ZEFBuffer& key, const MultiIndexValue& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  // std::multimap::insert places the entry at the end of its key's run.
  map->emplace(key, value);
  resetCursor();
}

void FileDBMultiIndex::erase(const ZEFBuffer& key, const MultiIndexValue& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  const Map::iterator end = map->upper_bound(key);
  for (Map::iterator it = map->lower_bound(key); it != end; ++it) {
    if (it->second.position == value.position && it->second.recordID == value.recordID) {
      map->erase(it);
      break;
    }
  }
  resetCursor();
}

void FileDBMultiIndex::erase(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  map->erase(key);
  resetCursor();
}

void FileDBMultiIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  map->clear();
  resetCursor();
}

void FileDBMultiIndex::resetCursor() {
  next = map->begin();
  stop = map->end();
}
