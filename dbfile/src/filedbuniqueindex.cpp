#include "filedbuniqueindex.h"

#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbuniqueindex";
}

FileDBUniqueIndex::FileDBUniqueIndex() : map(new Map) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBUniqueIndex::ctor");
}

FileDBUniqueIndex::~FileDBUniqueIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBUniqueIndex::dtor");
}

UniqueIndexValue* FileDBUniqueIndex::find(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  Map::iterator it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

const UniqueIndexValue* FileDBUniqueIndex::find(const ZEFBuffer& key) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  Map::const_iterator it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

void FileDBUniqueIndex::insert(const ZEFBuffer& key, const UniqueIndexValue& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  // The first entry not less than key is key itself when key is present.
  Map::iterator it = map->lower_bound(key);
  if (it != map->end() && !(key < it->first)) {
    it->second = value;
  } else {
    map->emplace_hint(it, key, value);
  }
}

void FileDBUniqueIndex::erase(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  map->erase(key);
}

void FileDBUniqueIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  map->clear();
}

void FileDBUniqueIndex::eraseOwned(const ZEFBuffer& key, uint64_t recordID) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "eraseOwned");
  Map::iterator it = map->find(key);
  if (it != map->end() && it->second.recordID == recordID) map->erase(it);
}
