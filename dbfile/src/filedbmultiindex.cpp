/*
 * Keeps key/value entries in one vector sorted by key, where several entries may share a key, and
 * finds them by binary search. A lookup sets a cursor, the half-open range from next to stop,
 * which findNext walks one entry at a time. The erase overloads, an insert outside a bulk load and
 * endBulk reset that cursor, so a search has to be started again after them.
 */
#include "filedbmultiindex.h"

#include <algorithm>

#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbmultiindex";
}

FileDBMultiIndex::FileDBMultiIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBMultiIndex::ctor");
}

FileDBMultiIndex::~FileDBMultiIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBMultiIndex::dtor");
}

// Keys A, B, B, C give 1 and 3 for B; an absent key gives first == last, the place where it would
// go. Needs sorted entries, so it cannot be relied on between beginBulk and endBulk.
void FileDBMultiIndex::runOf(const ZEFBuffer& key, size_t& first, size_t& last) const {
  auto lo = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, const ZEFBuffer& k) { return e.key.compare(k) < 0; });
  auto hi =
      std::upper_bound(lo, entries.end(), key, [](const ZEFBuffer& k, const Entry& e) { return e.key.compare(k) > 0; });
  first = static_cast<size_t>(lo - entries.begin());
  last = static_cast<size_t>(hi - entries.begin());
}

MultiIndexValue* FileDBMultiIndex::find(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  runOf(key, next, stop);
  return findNext();
}

MultiIndexValue* FileDBMultiIndex::findNext() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "findNext");
  if (next >= stop) return nullptr;
  // The pointer leads into the vector, so a later insert or erase can invalidate it.
  return &entries[next++].value;
}

void FileDBMultiIndex::insert(const ZEFBuffer& key, const MultiIndexValue& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  if (bulk) {
    // Appending saves the search and the shifting of later entries; the order is restored by the
    // sort in endBulk.
    entries.push_back(Entry{FileDBIndexKey(key), value, entries.size()});
    return;
  }
  // After every entry with the same key.
  size_t first = 0, last = 0;
  runOf(key, first, last);
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(last), Entry{FileDBIndexKey(key), value, 0});
  resetCursor();
}

void FileDBMultiIndex::erase(const ZEFBuffer& key, const MultiIndexValue& value) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  size_t first = 0, last = 0;
  runOf(key, first, last);
  for (size_t i = first; i < last; ++i) {
    // Both fields must match. One entry goes at most, and without a match the entries stay as they
    // are.
    if (entries[i].value.position == value.position && entries[i].value.recordID == value.recordID) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  resetCursor();
}

void FileDBMultiIndex::erase(const ZEFBuffer& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  size_t first = 0, last = 0;
  runOf(key, first, last);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(first),
                entries.begin() + static_cast<std::ptrdiff_t>(last));
  resetCursor();
}

void FileDBMultiIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  entries.clear();
  resetCursor();
}

void FileDBMultiIndex::beginBulk() { bulk = true; }

void FileDBMultiIndex::endBulk() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "endBulk");
  if (!bulk) return;
  bulk = false;
  sortByKeyInOrder(entries);
  resetCursor();
}

void FileDBMultiIndex::resetCursor() {
  // Without a find in between, findNext now walks the whole index.
  next = 0;
  stop = entries.size();
}
