/*
 * Computes the password-dependent hash over a header prefix and the record slots, and keeps
 * intermediate results so that a later call can skip slots that did not change. The header version
 * selects one of two schemes: XOR of a separate digest per slot, or one running digest over the
 * slots in order, with copies of its state saved as checkpoints. slotChanged must be called for
 * each kept slot whose bytes are altered between two calls of compute, since the bytes themselves
 * are not compared. Another record length or password, or an exception, discards what was kept.
 */
#include "filedbdatabasehash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "filedbheader.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbdatabasehash";

// The digest and the combination of slots of a version's headers.
template <class Header>
void parametersOf(FileDBHeaderDigest::Kind& digest, bool& slotsXored) {
  digest = Header::kDigest;
  slotsXored = Header::kSlotsXored;
}

}  // namespace

FileDBDatabaseHash::FileDBDatabaseHash(const ZEFAlgorithmFactory& factory, int majorVersion) : factory_(factory) {
  if (majorVersion == 3) {
    parametersOf<FileDBHeaderV3>(digest_, slotsXored_);
  } else if (majorVersion == 4) {
    parametersOf<FileDBHeaderV4>(digest_, slotsXored_);
  } else {
    // Any version other than 3 and 4 gets the V6 parameters; none is refused here.
    parametersOf<FileDBHeaderV6>(digest_, slotsXored_);
  }
}

FileDBDatabaseHash::~FileDBDatabaseHash() = default;

// Joins the common header bytes and the password header hash, so that hash and the header fields
// must be in place before the call. With an empty header hash the prefix is just the common part.
std::vector<uint8_t> FileDBDatabaseHash::prefixOf(const FileDBHeader& header) {
  const ZEFBuffer headerHash = header.getPasswordHeaderHash();
  std::vector<uint8_t> prefix(FileDBHeader::kCommonSize + headerHash.getLength());
  std::memcpy(prefix.data(), header.getBuffer(), FileDBHeader::kCommonSize);
  if (!headerHash.isEmpty()) {
    std::memcpy(prefix.data() + FileDBHeader::kCommonSize, headerHash.getData(), headerHash.getLength());
  }
  return prefix;
}

// Without valid kept results the next compute digests every slot anyway, so nothing is noted. The
// XOR scheme needs each changed index; the ordered one needs only the lowest, because every state
// after that slot is stale.
void FileDBDatabaseHash::slotChanged(uint32_t i) {
  if (!valid_) return;
  if (slotsXored_) {
    changed_.push_back(i);
  } else if (i < firstChanged_) {
    firstChanged_ = i;
  }
}

void FileDBDatabaseHash::forget() {
  valid_ = false;
  changed_.clear();
  // The largest value means that no slot has changed, as every slot index is lower.
  firstChanged_ = 0xFFFFFFFFu;
  slotDigests_.clear();
  checkpoints_.clear();
  prefix_.clear();
}

std::unique_ptr<ZEFDigest> FileDBDatabaseHash::makeDigest(const ZEFPasswordEncryptor& password) const {
  std::unique_ptr<ZEFDigest> d = FileDBHeaderDigest::make(factory_, digest_, password);
  if (!d) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
  return d;
}

bool FileDBDatabaseHash::keptFor(uint32_t L, const ZEFPasswordEncryptor& password) const {
  // The password is part of the test because the kept digests were made with it.
  return valid_ && length_ == L && !(password_ != password);
}

FileDBDatabaseHash::MD5Value FileDBDatabaseHash::slotMD5(ZEFDigest& md5, const uint8_t* slot, uint32_t L,
                                                         const ZEFPasswordEncryptor& password) const {
  md5.reset();
  md5.update(slot, L);
  const ZEFBuffer d = FileDBHeaderDigest::finish(md5, digest_, password);
  MD5Value v;
  std::memcpy(v.data(), d.getData(), v.size());
  return v;
}

ZEFBuffer FileDBDatabaseHash::withSlots(ZEFDigest& md5, const std::vector<uint8_t>& prefix, const MD5Value& slots,
                                        const ZEFPasswordEncryptor& password) const {
  md5.reset();
  md5.update(prefix.data(), prefix.size());
  ZEFBuffer result = FileDBHeaderDigest::finish(md5, digest_, password);
  // With no slots the XOR value is all zeros and the prefix digest stays as it is.
  FileDBHeaderDigest::xorInto(result.getData(), slots.data(), slots.size());
  return result;
}

void FileDBDatabaseHash::xorInto(MD5Value& running, const MD5Value& v) {
  FileDBHeaderDigest::xorInto(running.data(), v.data(), v.size());
}

ZEFBuffer FileDBDatabaseHash::compute(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N, uint32_t L,
                                      const ZEFPasswordEncryptor& password) {
  try {
    return slotsXored_ ? computeXor(prefix, slots, N, L, password) : computeOrdered(prefix, slots, N, L, password);
  } catch (...) {
    // The exception may have struck with the kept values half updated, so the next call has to
    // start afresh.
    forget();
    throw;
  }
}

ZEFBuffer FileDBDatabaseHash::computeXor(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N,
                                         uint32_t L, const ZEFPasswordEncryptor& password) {
  std::unique_ptr<ZEFDigest> md5 = makeDigest(password);
  if (L < kMinKeptLength) {
    // Slots too short to be records (a damaged or crafted header): digested
    // without keeping anything per slot, empty ones by their count alone.
    forget();
    MD5Value x{};
    if (L == 0) {
      // Equal digests cancel in pairs: four empty slots leave zero, five leave one digest. A huge
      // N therefore costs at most one digest here.
      if (N % 2 == 1) x = slotMD5(*md5, slots, 0, password);
    } else {
      for (uint32_t i = 0; i < N; ++i) xorInto(x, slotMD5(*md5, slots + uint64_t(i) * L, L, password));
    }
    return withSlots(*md5, prefix, x, password);
  }
  // More kept digests than slots means the table has shrunk; everything is then digested anew
  // instead of taking the vanished slots out one by one.
  if (!keptFor(L, password) || slotDigests_.size() > N) {
    forget();
    slotDigests_.reserve(N);
    xorOfSlots_.fill(0);
  } else {
    // Only the slots marked changed among those already kept; appended
    // slots follow below.
    std::sort(changed_.begin(), changed_.end());
    // A slot marked several times is digested once. The sorted order also lets the loop stop at
    // the first index beyond the kept digests, since those slots are digested as appended ones.
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    for (uint32_t i : changed_) {
      if (i >= slotDigests_.size()) break;
      const MD5Value v = slotMD5(*md5, slots + uint64_t(i) * L, L, password);
      // XOR undoes itself: if slots A, B, C are kept and B becomes D, then A^B^C^B^D is A^C^D, and
      // the other slots need no work.
      xorInto(xorOfSlots_, slotDigests_[i]);
      xorInto(xorOfSlots_, v);
      slotDigests_[i] = v;
    }
  }
  changed_.clear();
  const uint32_t from = static_cast<uint32_t>(slotDigests_.size());
  // Grown before any thread starts: the threads write into the elements, and a reallocation would
  // move them away.
  slotDigests_.resize(N);
  digestSlotsXor(*md5, slots, from, N, L, password);
  // Folded in by one thread after the helpers have been joined, so xorOfSlots_ needs no lock.
  for (uint32_t i = from; i < N; ++i) xorInto(xorOfSlots_, slotDigests_[i]);
  valid_ = true;
  length_ = L;
  password_ = password;

  return withSlots(*md5, prefix, xorOfSlots_, password);
}

void FileDBDatabaseHash::digestSlotsXor(ZEFDigest& md5, const uint8_t* slots, uint32_t from, uint32_t N, uint32_t L,
                                        const ZEFPasswordEncryptor& password) {
  // Each slot's digest stands alone: many slots are shared out among a few
  // threads, each with a digest object of its own, in runs of slots.
  const uint32_t count = N - from;
  // The calling thread works as well, hence one helper fewer than kThreads.
  unsigned helpers = count >= kParallelSlots ? kThreads - 1 : 0;
  std::atomic<uint32_t> next{from};
  std::atomic<bool> failed{false};
  auto work = [&](ZEFDigest& d) {
    for (;;) {
      const uint32_t first = next.fetch_add(kRun);
      if (first >= N) return;
      // With runs of 4 and slots 0 to 9, the claims are 0-3, 4-7 and 8-9. The sum is taken in 64
      // bits so that it cannot wrap near the 32-bit limit.
      const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(first) + kRun, N));
      for (uint32_t i = first; i < last; ++i) slotDigests_[i] = slotMD5(d, slots + uint64_t(i) * L, L, password);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back([&] {
        try {
          std::unique_ptr<ZEFDigest> d = makeDigest(password);
          work(*d);
        } catch (...) {
          // An exception leaving a thread's function would terminate the program, so only the fact
          // is recorded.
          failed = true;
        }
      });
    } catch (const std::system_error&) {
      // Fewer helpers cost only time: the threads already running and the calling one share out
      // all the runs.
      break;
    }
  }
  std::exception_ptr error;
  try {
    work(md5);
  } catch (...) {
    error = std::current_exception();
  }
  // Joined before any rethrow: destroying a joinable std::thread terminates the program, and the
  // helpers still use this call's local variables.
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  // A helper that failed left its run undone: done here.
  if (failed) {
    for (uint32_t i = from; i < N; ++i) slotDigests_[i] = slotMD5(md5, slots + uint64_t(i) * L, L, password);
  }
}

ZEFBuffer FileDBDatabaseHash::computeOrdered(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N,
                                             uint32_t L, const ZEFPasswordEncryptor& password) {
  std::unique_ptr<ZEFDigest> d;
  uint32_t from = 0;
  if (L == 0) {
    // Empty slots feed nothing (a damaged or crafted header).
    forget();
    d = makeDigest(password);
    d->update(prefix.data(), prefix.size());
    return d->finish();
  }
  if (keptFor(L, password) && prefix == prefix_ && !checkpoints_.empty()) {
    // Resume from the last saved state before the first changed slot (and
    // not beyond the slots the table still has).
    uint64_t k = std::min<uint64_t>(firstChanged_, N) / interval_;
    if (k >= checkpoints_.size()) k = checkpoints_.size() - 1;
    // Say interval_ is 4 and there are 10 slots: states are kept from before slots 0, 4 and 8. A
    // change to slot 6 gives k = 1, so the state before slot 8 is dropped and digesting resumes at
    // slot 4.
    checkpoints_.resize(k + 1);
    // A clone is fed further, so that the saved state stays usable for the next call.
    d = checkpoints_[k]->clone();
    from = static_cast<uint32_t>(k * interval_);
  } else {
    forget();
    // Spaces the checkpoints about kCheckpointBytes of slot data apart. The minimum of 1 covers
    // slots longer than that and keeps the divisions by interval_ valid.
    interval_ = static_cast<uint32_t>(std::max<uint64_t>(1, kCheckpointBytes / std::max<uint32_t>(L, 1)));
    d = makeDigest(password);
    d->update(prefix.data(), prefix.size());
    checkpoints_.push_back(d->clone());
    prefix_ = prefix;
  }
  firstChanged_ = 0xFFFFFFFFu;
  // Set before the slots are digested; if the loop throws, compute still calls forget().
  valid_ = true;
  length_ = L;
  password_ = password;
  for (uint32_t i = from; i < N; ++i) {
    // The state at from itself is already saved, either just now or by the earlier call it was
    // resumed from.
    if (i != from && i % interval_ == 0) checkpoints_.push_back(d->clone());
    d->update(slots + uint64_t(i) * L, L);
  }
  // The state after the last slot is saved too when it falls on a
  // checkpoint, so that a slot appended there resumes from it.
  if (N > from && N % interval_ == 0) checkpoints_.push_back(d->clone());
  return d->finish();
}

// Hashes only the listed slots and leaves the kept results untouched. Each index must be below N.
// Order matters in the running digest but not in the XOR, where an index listed twice cancels
// itself out.
ZEFBuffer FileDBDatabaseHash::computeSelected(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N,
                                              uint32_t L, const std::vector<uint32_t>& selected,
                                              const ZEFPasswordEncryptor& password) {
  std::unique_ptr<ZEFDigest> d = makeDigest(password);
  if (!slotsXored_) {
    d->update(prefix.data(), prefix.size());
    for (uint32_t i : selected) d->update(slots + uint64_t(i) * L, L);
    return d->finish();
  }
  // The kept slot digests serve when they are those of the slots as they
  // stand.
  const bool kept = keptFor(L, password) && changed_.empty() && slotDigests_.size() == N;
  MD5Value x{};
  for (uint32_t i : selected) xorInto(x, kept ? slotDigests_[i] : slotMD5(*d, slots + uint64_t(i) * L, L, password));
  return withSlots(*d, prefix, x, password);
}
