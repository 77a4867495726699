// FileDBFileRegistry: which storage of the process has which table file
// open, and how many connections use it.
//
// A process holds each table file once (the holds between processes belong
// to the descriptor, so a second open of the same file would refuse itself):
// every connection to one file shares one storage, entered here under the
// file's full name with a count of its uses. A name the registry does not
// hold may still reach a file it does (a hard link, another link to it): by
// device and inode that is recognised and refused at once (574001 naming
// both), instead of as a file held by another process. Two names of one
// file are therefore never two entries.
//
// The registry knows a storage only by its address, its open file and its
// class. It has no lock of its own: the manager holds connectionMutex
// around every call.
#ifndef DBFILE_FILEDBFILEREGISTRY_H
#define DBFILE_FILEDBFILEREGISTRY_H

#include <cstdint>
#include <map>

#include "zef/zefstring.h"

class FileDBBinaryFile;
class FileDBStorage;

struct FileMapEntry {
  FileDBStorage* storage;
  const FileDBBinaryFile* file;  // the storage's open file
  ZEFString className;           // the table storage's class
  uint64_t referenceCount;
};

class FileDBFileRegistry {
 public:
  using Map = std::map<ZEFConstString, FileMapEntry, ZEFStringLess>;

  // The storage entered under fileName, or null. Throws 574001 when no
  // storage is entered under that name but one has the same file open
  // under another.
  FileDBStorage* find(const ZEFString& fileName) const;
  // Enters storage (of the table class className, whose open file is file)
  // under fileName, or counts one use more of the storage entered there.
  // Throws 574001 when that storage is another table (className differs).
  void insert(const ZEFString& fileName, FileDBStorage* storage, const FileDBBinaryFile& file,
              const ZEFString& className);
  // One use less; the uses left, 0 when the entry was erased or absent.
  uint64_t remove(const ZEFString& fileName);

  // The entries, by full file name.
  bool empty() const { return entries_.empty(); }
  Map::size_type size() const { return entries_.size(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
};

#endif  // DBFILE_FILEDBFILEREGISTRY_H
