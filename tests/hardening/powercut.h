// A model of a power cut, over the plug-in's file-system seam.
//
// While installed, PowerCutRecorder passes every call to the real file
// system and logs what changes the disk: creates, writes (cut into the
// pages they touch), resizes, flushes of a file, renames, unlinks and
// flushes of a directory. statesAfter(k) then gives the disks that a cut
// right after the k-th logged call may leave:
//   - a write or resize not followed by a flush of its file may or may not
//     have reached the disk, page by page;
//   - a create, rename or unlink is durable only once its directory has
//     been flushed.
// The enumeration at each cut (what the suite can afford): nothing unflushed
// kept; everything kept; each unflushed page alone dropped, and alone kept;
// each of these with the names as last flushed and as they stand.
//
// A disk is the files of the recorded directory, by name (no directory
// part), with their bytes.
#ifndef ZEF_TESTS_HARDENING_POWERCUT_H
#define ZEF_TESTS_HARDENING_POWERCUT_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filedbfilesystem.h"

namespace zefcut {

using Disk = std::map<std::string, std::string>;  // name -> bytes

class PowerCutRecorder : public FileDBFileSystem {
 public:
  // Records the calls on files of dir, whose present files are the durable
  // starting state. Installs itself; the destructor uninstalls it.
  explicit PowerCutRecorder(const std::string& dir);
  ~PowerCutRecorder() override;

  // Calls logged.
  size_t calls() const { return log_.size(); }
  // The distinct disks a cut after the k-th logged call (0: before the
  // first) may leave; of the unflushed pages of each file, at most
  // `pages` (spread over them) are dropped or kept alone.
  std::vector<Disk> statesAfter(size_t k, size_t pages = SIZE_MAX) const;

  int openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError) override;
  int openSharedRead(int& fd, const ZEFString& path, int flags, int* lockError) override;
  ssize_t write(int fd, const void* data, size_t length) override;
  int truncate(int fd, uint64_t size) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int syncDirectory(const ZEFString& path) override;

 private:
  enum class Kind { Create, Write, Resize, Sync, Rename, Unlink, SyncDir };
  struct Call {
    explicit Call(Kind k) : kind(k) {}
    Kind kind;
    int file = -1;        // the file's number (Create, Write, Resize, Sync)
    std::string name;     // Create, Rename (from), Unlink
    std::string name2;    // Rename (to)
    uint64_t offset = 0;  // Write; Resize: the size
    std::string bytes;    // Write
  };
  // The base name of path when it lies in the recorded directory, else "".
  std::string inDir(const std::string& path) const;
  void opened(int fd, const std::string& name, bool created);

  std::string dir_;
  FileDBFileSystem* previous_;
  std::map<std::string, int> initialNames_;  // name -> file number
  std::vector<std::string> initialBytes_;    // by file number
  std::map<int, int> open_;                  // descriptor -> file number
  std::map<std::string, int> names_;         // as they stand, while recording
  int files_ = 0;
  std::vector<Call> log_;
};

// Writes a disk into dir (emptied first).
void materialize(const Disk& disk, const std::string& dir);

}  // namespace zefcut

#endif  // ZEF_TESTS_HARDENING_POWERCUT_H
