// A fault-injecting file system over the plug-in's seam: the k-th call that
// changes the disk (a write, a resize, a flush of a file or a directory, a
// rename, an unlink, a create) fails with the chosen errno, or, as a short
// write, moves only the bytes up to the next page boundary (then the rest
// fails with ENOSPC, as a full disk does; a write within one page fails
// whole). Sticky: every such call from the k-th on fails (a disk
// that died). Reads pass. Installed by the constructor, uninstalled by the
// destructor.
#ifndef ZEF_TESTS_HARDENING_FAULTSEAM_H
#define ZEF_TESTS_HARDENING_FAULTSEAM_H

#include <cstdint>
#include <string>

#include "filedbfilesystem.h"

namespace zefseam {

struct Fault {
  int error;  // ENOSPC, EIO, EROFS; 0 for a short write
  bool sticky;
  const char* name;
};

class FaultingFileSystem : public FileDBFileSystem {
 public:
  FaultingFileSystem(uint64_t k, Fault fault);
  ~FaultingFileSystem() override;

  uint64_t calls() const { return count_; }
  bool fired() const { return fired_; }
  const std::string& firedCall() const { return firedCall_; }

  int openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError) override;
  ssize_t write(int fd, const void* data, size_t length) override;
  int truncate(int fd, uint64_t size) override;
  int sync(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int syncDirectory(const ZEFString& path) override;

 private:
  // Counts a call; true when it fails.
  bool hit(const char* call);
  int error() const { return fault_.error != 0 ? fault_.error : ENOSPC; }

  uint64_t k_;
  Fault fault_;
  uint64_t count_ = 0;
  bool fired_ = false;
  std::string firedCall_;
  FileDBFileSystem* previous_;
};

}  // namespace zefseam

#endif  // ZEF_TESTS_HARDENING_FAULTSEAM_H
