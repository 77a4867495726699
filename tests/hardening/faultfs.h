// A fault-injection layer for the test build only: the plug-in's objects,
// linked statically into the hardening tests, reach the system's read,
// write, lseek, fsync, close and unlink and the toolkit's file functions
// through the linker's --wrap, and this layer can make the k-th of those
// calls fail (with an errno, or as a short transfer: a read that moves half
// the bytes, a write torn at a page boundary, where a killed process or a
// full disk tears it; a write within one page fails whole). The production
// library is linked without it.
//
// Only calls on descriptors above 2 (and the path functions) are counted,
// and only while the layer is armed; one thread at a time arms it.
#ifndef ZEF_TESTS_HARDENING_FAULTFS_H
#define ZEF_TESTS_HARDENING_FAULTFS_H

#include <cstdint>
#include <string>

namespace zeffault {

enum class Fault {
  IOError,    // EIO
  NoSpace,    // ENOSPC
  ShortMove,  // a short read or a torn write (see above); other calls fail with EIO
};

const char* faultName(Fault f);

// Whether the test program was linked with the wrapped calls.
bool available();

// From now on the k-th counted call (1-based) fails; with sticky, every
// counted call from the k-th on fails (a disk that stays broken).
void arm(uint64_t k, Fault fault, bool sticky = false);
// From now on the counted calls k to k + n - 1 fail, and the later ones
// pass again (a fault that outlasts a change and its undo, but not the
// clean-up after them).
void armSpan(uint64_t k, uint64_t n, Fault fault);
// Counting stops; calls pass through.
void disarm();
// Counted calls since arm().
uint64_t calls();
// Whether a call has failed since arm(), and the first one that did.
bool fired();
std::string firedCall();

// Arms on construction, disarms when it goes.
class Armed {
 public:
  Armed(uint64_t k, Fault fault, bool sticky = false) { arm(k, fault, sticky); }
  ~Armed() { disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace zeffault

#endif  // ZEF_TESTS_HARDENING_FAULTFS_H
