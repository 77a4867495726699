// FileDBKeyPairRecordFields: the fields of one key-pair-table record slot.
//
// Slot layout (integers 4 bytes, most significant first; byte strings a
// 4-byte length then the bytes; E = encoding length, B = label length):
//   0       4   recordFlag          1 in use, 2 deleted, 0 never written
//   4       4   recordID
//   8       4+E encoding            DER of the whole key-pair record
//   12+E    4+B label
//   16+E+B  24  subjectPublicKeyInfoHash   (length 20, then SHA-1 of the
//                                           request's public key info)
//   40+E+B      zero bytes up to the slot end
//
// Plain data, read directly by the storage and the master index.
#ifndef DBFILE_FILEDBKEYPAIRRECORDFIELDS_H
#define DBFILE_FILEDBKEYPAIRRECORDFIELDS_H

#include <cstdint>

#include "zef/zefasn.h"
#include "zef/zefbuffer.h"
#include "zef/zefcrypto.h"

class FileDBBuffer;

class FileDBKeyPairRecordFields {
 public:
  // Every field zero or empty, as an all-zero slot decodes.
  FileDBKeyPairRecordFields();
  // The fields of a key-pair record. Throws what the toolkit's conversions,
  // digests and DER encoding throw.
  FileDBKeyPairRecordFields(const ZEFAlgorithmFactory& factory, const ZEFASNKeyPairRecord& record, uint32_t recordFlag);
  // Decodes the slot held in buffer from its start. Throws 571002 when a
  // field runs past the buffer's end.
  explicit FileDBKeyPairRecordFields(FileDBBuffer& buffer);
  ~FileDBKeyPairRecordFields();

  FileDBKeyPairRecordFields(const FileDBKeyPairRecordFields&) = default;
  FileDBKeyPairRecordFields& operator=(const FileDBKeyPairRecordFields&) = default;

  // Resets buffer and encodes the fields into it; the encoded size. Throws
  // 571002 when they do not fit its capacity.
  uint64_t toBuffer(FileDBBuffer& buffer) const;
  // The encoded size, computed without encoding.
  uint64_t getSize() const;

  uint32_t recordFlag;
  uint32_t recordID;
  ZEFBuffer encoding;
  ZEFBuffer label;
  ZEFBuffer subjectPublicKeyInfoHash;
};

#endif  // DBFILE_FILEDBKEYPAIRRECORDFIELDS_H
