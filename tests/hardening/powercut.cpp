/*
 * Records the successful disk changes made in one directory through the file system seam, then
 * works out which contents a power cut could leave there. Construction snapshots the directory and
 * installs the recorder; each forwarded call that succeeds is appended to a log, with files known
 * by number so that a rename keeps their identity. The log is later replayed up to a chosen call,
 * telling flushed bytes and names from those still at risk, and each resulting state can be
 * written back to a directory for a test to open.
 */
#include "powercut.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "testsupport.h"

namespace zefcut {
namespace {

constexpr uint64_t kPage = 4096;

// Sorted because readdir promises no order, so files get the same numbers on every run. A
// directory that cannot be listed throws rather than passing for an empty one.
std::vector<std::string> filesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot list " + dir);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void applyWrite(std::string& bytes, uint64_t offset, const std::string& data) {
  // Growing first fills any gap with zeros, as a sparse file reads, and keeps replace from
  // throwing on an offset past the end.
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
  bytes.replace(offset, data.size(), data);
}

void applyResize(std::string& bytes, uint64_t size) { bytes.resize(size, '\0'); }

}  // namespace

PowerCutRecorder::PowerCutRecorder(const std::string& dir) : dir_(dir) {
  for (const std::string& n : filesOf(dir)) {
    // The number is also the index of the file's bytes in initialBytes_, which the replay relies
    // on, so both must advance together.
    initialNames_[n] = files_++;
    initialBytes_.push_back(zeftest::readFile(dir + "/" + n));
  }
  names_ = initialNames_;
  previous_ = FileDBFileSystem::install(this);
}

PowerCutRecorder::~PowerCutRecorder() { FileDBFileSystem::install(previous_); }

// Gives the bare name of a file directly in the recorded directory, otherwise an empty string,
// which callers take as "do not log". With dir_ "/t/d", "/t/d/x" gives "x", while "/t/d/s/x" and
// "/t/d" itself give nothing. The comparison is textual, so paths must spell the directory as the
// constructor got it.
std::string PowerCutRecorder::inDir(const std::string& path) const {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(0, slash) != dir_) return "";
  return path.substr(slash + 1);
}

void PowerCutRecorder::opened(int fd, const std::string& path, bool created) {
  const std::string name = inDir(path);
  if (name.empty()) return;
  if (created) {
    const int file = files_++;
    names_[name] = file;
    Call c(Kind::Create);
    c.file = file;
    c.name = name;
    log_.push_back(c);
  }
  auto it = names_.find(name);
  // The descriptor is tied to the number, not the name, so writes after a rename still reach the
  // same file's history.
  if (it != names_.end()) open_[fd] = it->second;
}

int PowerCutRecorder::openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError) {
  const int result = FileDBFileSystem::openExclusive(fd, path, flags, perm, lockError);
  if (result == 0 && fd >= 0) opened(fd, path.str(), (flags & O_CREAT) != 0);
  return result;
}

int PowerCutRecorder::openSharedRead(int& fd, const ZEFString& path, int flags, int* lockError) {
  const int result = FileDBFileSystem::openSharedRead(fd, path, flags, lockError);
  if (result == 0 && fd >= 0) opened(fd, path.str(), false);
  return result;
}

ssize_t PowerCutRecorder::write(int fd, const void* data, size_t length) {
  // The offset must be read before the write moves it.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const ssize_t n = FileDBFileSystem::write(fd, data, length);
  auto it = open_.find(fd);
  if (n > 0 && it != open_.end() && at >= 0) {
    // One logged call per page touched: a cut may keep any of them.
    const char* p = static_cast<const char*>(data);
    uint64_t offset = static_cast<uint64_t>(at);
    uint64_t left = static_cast<uint64_t>(n);
    while (left > 0) {
      // The first part ends at a page boundary: 5000 bytes at offset 4000 are logged as 96, 4096
      // and 808 bytes. Only the n bytes really written are split, so a short write is logged
      // short.
      const uint64_t part = std::min(left, kPage - offset % kPage);
      Call c(Kind::Write);
      c.file = it->second;
      c.offset = offset;
      c.bytes.assign(p, part);
      log_.push_back(c);
      p += part;
      offset += part;
      left -= part;
    }
  }
  return n;
}

int PowerCutRecorder::truncate(int fd, uint64_t size) {
  const int result = FileDBFileSystem::truncate(fd, size);
  auto it = open_.find(fd);
  if (result == 0 && it != open_.end()) {
    Call c(Kind::Resize);
    c.file = it->second;
    // For a resize, offset carries the new size.
    c.offset = size;
    log_.push_back(c);
  }
  return result;
}

int PowerCutRecorder::sync(int fd) {
  const int result = FileDBFileSystem::sync(fd);
  auto it = open_.find(fd);
  if (result == 0 && it != open_.end()) {
    Call c(Kind::Sync);
    c.file = it->second;
    log_.push_back(c);
  }
  return result;
}

int PowerCutRecorder::close(int fd) {
  // Forgotten before the close, since the system may hand the same number to another open as soon
  // as it is released.
  open_.erase(fd);
  return FileDBFileSystem::close(fd);
}

int PowerCutRecorder::rename(const char* from, const char* to) {
  const int result = FileDBFileSystem::rename(from, to);
  const std::string a = inDir(from), b = inDir(to);
  if (result == 0 && !a.empty() && !b.empty()) {
    auto it = names_.find(a);
    if (it != names_.end()) {
      // If the target name existed, it now leads to the renamed file's number; the replaced file
      // keeps its number but loses this name.
      names_[b] = it->second;
      names_.erase(a);
    }
    Call c(Kind::Rename);
    c.name = a;
    c.name2 = b;
    log_.push_back(c);
  }
  return result;
}

int PowerCutRecorder::unlink(const char* path) {
  const int result = FileDBFileSystem::unlink(path);
  const std::string a = inDir(path);
  if (result == 0 && !a.empty()) {
    names_.erase(a);
    Call c(Kind::Unlink);
    c.name = a;
    log_.push_back(c);
  }
  return result;
}

int PowerCutRecorder::syncDirectory(const ZEFString& path) {
  const int result = FileDBFileSystem::syncDirectory(path);
  // The path expected here is that of a file in the directory, whose parent gets flushed; the
  // directory's own path yields no name and is not logged.
  if (result == 0 && !inDir(path.str()).empty()) log_.push_back(Call(Kind::SyncDir));
  return result;
}

// A k past the end of the log replays all of it, and 0 gives the initial state. At least one page
// must be asked for, as pages is a divisor below. The pending lists point into log_, so nothing
// may be recorded during the call.
std::vector<Disk> PowerCutRecorder::statesAfter(size_t k, size_t pages) const {
  // Replays the first k calls: the names and bytes as they stand, as last
  // flushed, and the changes of each file since its last flush.
  std::map<std::string, int> names = initialNames_, durableNames = initialNames_;
  std::vector<std::string> current(files_), durable(files_);
  for (size_t i = 0; i < initialBytes_.size(); ++i) current[i] = durable[i] = initialBytes_[i];
  std::vector<std::vector<const Call*>> pending(files_);
  for (size_t i = 0; i < k && i < log_.size(); ++i) {
    const Call& c = log_[i];
    switch (c.kind) {
      case Kind::Create:
        names[c.name] = c.file;
        break;
      case Kind::Write:
        applyWrite(current[c.file], c.offset, c.bytes);
        pending[c.file].push_back(&c);
        break;
      case Kind::Resize:
        applyResize(current[c.file], c.offset);
        pending[c.file].push_back(&c);
        break;
      case Kind::Sync:
        // A flush covers the file's bytes only; its name becomes durable at the next SyncDir. A
        // file created and flushed without one is therefore absent from the states built on
        // durableNames.
        durable[c.file] = current[c.file];
        pending[c.file].clear();
        break;
      case Kind::Rename: {
        auto it = names.find(c.name);
        if (it != names.end()) {
          names[c.name2] = it->second;
          names.erase(c.name);
        }
        break;
      }
      case Kind::Unlink:
        names.erase(c.name);
        break;
      case Kind::SyncDir:
        durableNames = names;
        break;
    }
  }
  // The bytes of a file with its unflushed changes applied as `keep` says.
  auto bytesOf = [&](int number, const std::function<bool(size_t)>& keep) {
    const size_t file = static_cast<size_t>(number);
    if (file >= durable.size()) return std::string();
    std::string b = durable[file];
    for (size_t j = 0; j < pending[file].size(); ++j) {
      if (!keep(j)) continue;
      const Call& c = *pending[file][j];
      if (c.kind == Kind::Write) {
        applyWrite(b, c.offset, c.bytes);
      } else {
        applyResize(b, c.offset);
      }
    }
    return b;
  };
  std::set<Disk> states;
  auto add = [&](const std::map<std::string, int>& ns, int changed, const std::function<bool(size_t)>& keep,
                 bool othersKept) {
    Disk d;
    for (const auto& kv : ns) {
      if (kv.second == changed) {
        d[kv.first] = bytesOf(kv.second, keep);
      } else {
        d[kv.first] = othersKept ? current[kv.second] : durable[kv.second];
      }
    }
    states.insert(d);
  };
  // Names and bytes reach the disk independently, so every choice of bytes is paired with both the
  // flushed and the latest names.
  for (const auto* ns : {&durableNames, &names}) {
    // No file has number -1, so keep is not consulted: this state loses all unflushed bytes, and
    // the next one keeps them all.
    add(
        *ns, -1, [](size_t) { return false; }, false);
    add(
        *ns, -1, [](size_t) { return false; }, true);
    for (int f = 0; f < files_; ++f) {
      const size_t n = pending[f].size();
      // Rounded up, so at most `pages` changes are tried per file: 10 pending with pages 4 gives
      // step 3 and tries 0, 3, 6 and 9; 9 pending tries 0, 3 and 8.
      const size_t step = n <= pages ? 1 : (n + pages - 1) / pages;
      for (size_t i = 0; i < n; i += step) {
        // The last page is always among those tried.
        const size_t j = i + step >= n ? n - 1 : i;
        add(
            *ns, f, [j](size_t x) { return x != j; }, true);  // this page lost
        add(
            *ns, f, [j](size_t x) { return x == j; }, false);  // only this page kept
      }
    }
  }
  return std::vector<Disk>(states.begin(), states.end());
}

void materialize(const Disk& disk, const std::string& dir) {
  // Emptied first, so that no file of an earlier state survives into this one.
  for (const std::string& n : filesOf(dir)) ::unlink((dir + "/" + n).c_str());
  for (const auto& kv : disk) zeftest::writeFile(dir + "/" + kv.first, kv.second);
}

}  // namespace zefcut
