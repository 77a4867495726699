// FileDBDatabaseHash: the password database hash of a table computed from its
// slots held in memory, keeping what it needs to compute the next one cheaply.
//
// The value is exactly the one the header classes compute from the file:
//   version 3: MD5(common part || header hash || password) XOR the
//              MD5(slot || password) of every slot;
//   version 4, 6: the keyed digest (key = password) of common part || header
//              hash || slot 0 || ... || slot N-1.
// What is kept between two computations:
//   version 3: each slot's MD5 and the XOR of them all, so a computation
//              digests only the slots marked changed (and the short start
//              value): O(changed slots) whatever the table's size;
//   version 4, 6: saved states (clones of the running digest) at every
//              checkpoint, a fixed number of bytes of slots apart, valid for
//              the header prefix (common part and header hash) they were made
//              with. When the prefix is unchanged (a slot rewritten in place
//              changes no header field) a computation resumes from the last
//              checkpoint before the first changed slot and digests only the
//              rest; a new prefix (a new salt) digests every slot again.
// Changing the password, moving slots or anything else that the marks do not
// describe calls forget(); so does a computation that fails part way.
//
// One object belongs to one storage; the storage serialises its use. A
// computation touches nothing but this object and the bytes it is given, so
// it may run on another thread while the owner does unrelated work, provided
// the owner leaves the object and those bytes alone until it has finished.
//
// Failures: ZEFDBException 572006 (source path "./dbfile/src/filedbdatabasehash")
// when the factory makes no digest of the version's algorithm; the toolkit's
// digest failures pass through.
#ifndef DBFILE_FILEDBDATABASEHASH_H
#define DBFILE_FILEDBDATABASEHASH_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "filedbheaderdigest.h"
#include "zef/zefbuffer.h"
#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"

class FileDBHeader;

class FileDBDatabaseHash {
 public:
  // For tables of the given major version (3, 4 or 6).
  FileDBDatabaseHash(const ZEFAlgorithmFactory& factory, int majorVersion);
  ~FileDBDatabaseHash();
  FileDBDatabaseHash(const FileDBDatabaseHash&) = delete;
  FileDBDatabaseHash& operator=(const FileDBDatabaseHash&) = delete;

  // The header bytes that the database hash starts from: the common part as
  // it stands, then the stored password header hash.
  static std::vector<uint8_t> prefixOf(const FileDBHeader& header);

  // Slot i's bytes changed, or slot i was appended, since the last computation.
  void slotChanged(uint32_t i);
  // Nothing kept is trusted any more: the next computation digests every slot.
  void forget();

  // The database hash over prefix and the N slots of L bytes at slots (slot i
  // at slots + i * L).
  ZEFBuffer compute(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N, uint32_t L,
                    const ZEFPasswordEncryptor& password);

  // The database hash over prefix and the slots of the given indexes, in that
  // order (a compaction's kept slots), from the same N slots; what is kept
  // for the table as it stands is left alone.
  ZEFBuffer computeSelected(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N, uint32_t L,
                            const std::vector<uint32_t>& selected, const ZEFPasswordEncryptor& password);

  // Bytes of slots between two saved states of versions 4 and 6.
  static constexpr uint64_t kCheckpointBytes = uint64_t{128} * 1024;

 private:
  using MD5Value = std::array<uint8_t, 16>;

  std::unique_ptr<ZEFDigest> makeDigest(const ZEFPasswordEncryptor& password) const;
  MD5Value slotMD5(ZEFDigest& md5, const uint8_t* slot, uint32_t L, const ZEFPasswordEncryptor& password) const;
  // The start value over prefix with slots (the XOR of the slots' digests)
  // XORed into it.
  ZEFBuffer withSlots(ZEFDigest& md5, const std::vector<uint8_t>& prefix, const MD5Value& slots,
                      const ZEFPasswordEncryptor& password) const;
  static void xorInto(MD5Value& running, const MD5Value& v);
  ZEFBuffer computeXor(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N, uint32_t L,
                       const ZEFPasswordEncryptor& password);
  ZEFBuffer computeOrdered(const std::vector<uint8_t>& prefix, const uint8_t* slots, uint32_t N, uint32_t L,
                           const ZEFPasswordEncryptor& password);
  bool keptFor(uint32_t L, const ZEFPasswordEncryptor& password) const;
  // slotDigests_[from, N) of the slots, on several threads when many.
  void digestSlotsXor(ZEFDigest& md5, const uint8_t* slots, uint32_t from, uint32_t N, uint32_t L,
                      const ZEFPasswordEncryptor& password);

  // Version 3 keeps per-slot digests only for slots of at least this length.
  static constexpr uint32_t kMinKeptLength = 64;
  // Version 3 digests this many new slots and more on kThreads threads, in
  // runs of kRun slots.
  static constexpr uint32_t kParallelSlots = 512;
  static constexpr unsigned kThreads = 4;
  static constexpr uint32_t kRun = 64;

  ZEFAlgorithmFactory factory_;
  // The version's digest and whether it XORs its slots' digests (version 3)
  // or digests them in order; from the version's header class.
  FileDBHeaderDigest::Kind digest_ = FileDBHeaderDigest::kSaltedMD5;
  bool slotsXored_ = true;

  // What the kept state was computed with.
  bool valid_ = false;
  uint32_t length_ = 0;
  ZEFPasswordEncryptor password_;

  // Slots marked changed since the last computation.
  std::vector<uint32_t> changed_;
  uint32_t firstChanged_ = 0xFFFFFFFFu;

  // Version 3.
  std::vector<MD5Value> slotDigests_;
  MD5Value xorOfSlots_{};

  // Versions 4 and 6: checkpoints_[k] is the state after the prefix and the
  // slots before slot k * interval_.
  std::vector<uint8_t> prefix_;
  uint32_t interval_ = 1;
  std::vector<std::unique_ptr<ZEFDigest>> checkpoints_;
};

#endif  // DBFILE_FILEDBDATABASEHASH_H
