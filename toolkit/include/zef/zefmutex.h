// Mutexes of the toolkit.
#ifndef ZEF_ZEFMUTEX_H
#define ZEF_ZEFMUTEX_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <mutex>

class ZEFMutex {
 public:
  ZEFMutex() = default;
  ZEFMutex(const ZEFMutex&) = delete;
  ZEFMutex& operator=(const ZEFMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a ZEFMutex for the extent of a block; released on every way out.
class ZEFMutexLock {
 public:
  explicit ZEFMutexLock(ZEFMutex& m) : mutex_(m) { mutex_.lock(); }
  ~ZEFMutexLock() { mutex_.unlock(); }
  ZEFMutexLock(const ZEFMutexLock&) = delete;
  ZEFMutexLock& operator=(const ZEFMutexLock&) = delete;

 private:
  ZEFMutex& mutex_;
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFMUTEX_H
