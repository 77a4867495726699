/*
 * Keeps a unique index as a vector of entries sorted by key, so a lookup is a binary search. In
 * ordinary mode insert places an entry at its sorted position; in bulk mode it only appends, and
 * endBulk restores order and uniqueness in one pass. Lookups and erasures by key rely on the
 * sorted order, so they belong before beginBulk or after endBulk.
 */
#include "filedbuniqueindex.h"

#include <algorithm>

#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbuniqueindex";
}

FileDBUniqueIndex::FileDBUniqueIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBUniqueIndex::ctor");
}

FileDBUniqueIndex::~FileDBUniqueIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBUniqueIndex::dtor");
}

std::vector<FileDBUniqueIndex::Entry>::iterator FileDBUniqueIndex::lowerBound(const ZEFBuffer& key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const Entry& e, const ZEFBuffer& k) { return e.key.compare(k) < 0; });
}

std::vector<FileDBUniqueIndex::Entry>::const_iterator FileDBUniqueIndex::lowerBound(const ZEFBuffer& key) const {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const Entry& e, const ZEFBuffer& k) { return e.key.compare(k) < 0; });
}

// Returns a pointer into the vector, or null when the key is absent. A later insert or erase can
// invalidate it.
UniqueIndexValue* FileDBUniqueIndex::find(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  auto it = lowerBound(key);
  return it != entries.end() && it->key.compare(key) == 0 ? &it->value : nullptr;
}

const UniqueIndexValue* FileDBUniqueIndex::find(const ZEFBuffer& key) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  auto it = lowerBound(key);
  return it != entries.end() && it->key.compare(key) == 0 ? &it->value : nullptr;
}

void FileDBUniqueIndex::insert(const ZEFBuffer& key, const UniqueIndexValue& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  if (bulk) {
    // The current entry count numbers the appended entries in order of insertion; a repeated key
    // is not looked for here.
    entries.push_back(Entry{FileDBIndexKey(key), value, entries.size()});
    return;
  }
  // The first entry not less than key is key itself when key is present.
  auto it = lowerBound(key);
  if (it != entries.end() && it->key.compare(key) == 0) {
    it->value = value;
  } else {
    entries.insert(it, Entry{FileDBIndexKey(key), value, 0});
  }
}

void FileDBUniqueIndex::erase(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  auto it = lowerBound(key);
  if (it != entries.end() && it->key.compare(key) == 0) entries.erase(it);
}

void FileDBUniqueIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  entries.clear();
}

// A key that now belongs to another record stays: if the entry holds recordID 7, a call with 5
// removes nothing.
void FileDBUniqueIndex::eraseOwned(const ZEFBuffer& key, uint64_t recordID) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "eraseOwned");
  auto it = lowerBound(key);
  if (it != entries.end() && it->key.compare(key) == 0 && it->value.recordID == recordID) entries.erase(it);
}

void FileDBUniqueIndex::beginBulk() { bulk = true; }

void FileDBUniqueIndex::endBulk() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "endBulk");
  if (!bulk) return;
  bulk = false;
  // The loop below needs equal keys side by side and in insertion order.
  sortByKeyInOrder(entries);
  // Of each run of one key, the last inserted stays.
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].key.compare(entries[i + 1].key) == 0) continue;
    // For keys A, A, B: index 0 is skipped, 1 moves to 0, 2 moves to 1, and the tail from 2 is
    // cut. kept never passes i, so no unread entry is overwritten.
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}
