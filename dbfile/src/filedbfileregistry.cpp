/*
 * Maps the name of each open file to its storage, file object, class name and reference count, so
 * that users of one name can share a storage. find yields the registered storage or null, insert
 * adds a name or one more reference to it, and remove gives a reference back and drops the entry
 * with the last one.
 */
#include "filedbfileregistry.h"

#include "filedbbinaryfile.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbfileregistry";

}  // namespace

FileDBStorage* FileDBFileRegistry::find(const ZEFString& fileName) const {
  auto it = entries_.find(ZEFConstString(fileName));
  if (it != entries_.end()) return it->second.storage;
  // The file open here under another name (a link): it cannot be held a
  // second time, so it is refused at once instead of as held by another.
  for (const auto& entry : entries_) {
    if (entry.second.file->isFile(fileName)) {
      throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileOpen,
                           fileName.str() + " is open as " + entry.first.str());
    }
  }
  return nullptr;
}

void FileDBFileRegistry::insert(const ZEFString& fileName, FileDBStorage* storage, const FileDBBinaryFile& file,
                                const ZEFString& className) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insertFileMap");
  auto it = entries_.find(ZEFConstString(fileName));
  if (it == entries_.end()) {
    // The address of the caller's file object is kept, so that object must live until the entry is
    // removed.
    entries_.emplace(ZEFConstString(fileName), FileMapEntry{storage, &file, className, 1});
    return;
  }
  // A further reference must come with the same class name; the storage and file passed with it
  // are ignored in favour of the first ones.
  if (className != it->second.className) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileOpen);
  }
  ++it->second.referenceCount;
}

// Returns the references left. Zero means the entry is gone, or that the name was not registered
// at all.
uint64_t FileDBFileRegistry::remove(const ZEFString& fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "removeFileMap");
  auto it = entries_.find(ZEFConstString(fileName));
  if (it == entries_.end()) return 0;
  if (it->second.referenceCount <= 1) {
    entries_.erase(it);
    return 0;
  }
  return --it->second.referenceCount;
}
