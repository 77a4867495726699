// FileDBKeyRecordFields: the fields of one key-table record slot.
//
// Slot layout (integers 4 bytes, most significant first; byte strings a
// 4-byte length then the bytes; E = encoding length, B = label length):
//   0       4   recordFlag          1 in use, 2 deleted, 0 never written
//   4       4   recordID
//   8       4+E encoding            DER of the whole key record
//   12+E    4+B label
//   16+E+B  4   issuerRecordID
//   20+E+B  24  signatureHash                (length 20, then 20 bytes)
//   44+E+B  24  unsignedCertHash
//   68+E+B  24  subjectNameHash
//   92+E+B  24  subjectPublicKeyInfoHash
//   116+E+B 24  issuerAndSerialNumberHash
//   140+E+B     zero bytes up to the slot end
// Every digest is SHA-1 of the DER of a part of the record's certificate.
//
// The fields are plain data that the storages and master indexes read
// directly. An object belongs to the operation that made it.
#ifndef DBFILE_FILEDBKEYRECORDFIELDS_H
#define DBFILE_FILEDBKEYRECORDFIELDS_H

#include <cstdint>
#include <iosfwd>

#include "zef/zefasn.h"
#include "zef/zefbuffer.h"
#include "zef/zefcrypto.h"

class FileDBBuffer;

class FileDBKeyRecordFields {
 public:
  // Every field zero or empty, as an all-zero slot decodes.
  FileDBKeyRecordFields();
  // The fields of a key record. Throws what the toolkit's conversions,
  // digests and DER encoding throw (for instance a record without a
  // certificate).
  // The certificate's digests are taken over its parts' bytes in place.
  // With encoding given (the record's DER as a slot holds it), it is moved
  // into the fields instead of encoding the record again.
  FileDBKeyRecordFields(const ZEFAlgorithmFactory& factory, const ZEFASNKeyRecord& record, uint32_t recordFlag,
                        uint32_t issuerRecordID, ZEFBuffer* encoding = nullptr);
  // Decodes the slot held in buffer from its start; leaves the buffer's
  // position after the last field. Throws 571002 when a field runs past the
  // buffer's end.
  explicit FileDBKeyRecordFields(FileDBBuffer& buffer);
  virtual ~FileDBKeyRecordFields();

  FileDBKeyRecordFields(const FileDBKeyRecordFields&) = default;
  FileDBKeyRecordFields& operator=(const FileDBKeyRecordFields&) = default;

  // Resets buffer and encodes the fields into it; the encoded size. Throws
  // 571002 when they do not fit its capacity.
  uint64_t toBuffer(FileDBBuffer& buffer) const;
  // The encoded size, computed without encoding.
  uint64_t getSize() const;
  // One line per field, labelled; the record decoded from encoding included.
  virtual std::ostream& dump(std::ostream& out) const;

  uint32_t recordFlag;
  uint32_t recordID;
  ZEFBuffer encoding;
  ZEFBuffer label;
  uint32_t issuerRecordID;
  ZEFBuffer signatureHash;
  ZEFBuffer unsignedCertHash;
  ZEFBuffer subjectNameHash;
  ZEFBuffer subjectPublicKeyInfoHash;
  ZEFBuffer issuerAndSerialNumberHash;
};

#endif  // DBFILE_FILEDBKEYRECORDFIELDS_H
