// FileDBCRLRecordFields: the fields of one CRL-table record slot.
//
// Slot layout (integers 4 bytes, most significant first; byte strings a
// 4-byte length then the bytes; E = encoding length, B = label length):
//   0       4   recordFlag          1 in use, 2 deleted, 0 never written
//   4       4   recordID
//   8       4+E encoding            DER of the whole CRL record
//   12+E    4+B label
//   16+E+B  24  signatureHash       (length 20, then SHA-1 of the CRL's
//                                    signature BIT STRING)
//   40+E+B  24  unsignedCRLHash     (SHA-1 of tbsCertList)
//   64+E+B  24  issuerNameHash      (SHA-1 of the issuer name)
//   88+E+B      zero bytes up to the slot end
//
// Plain data, read directly by the storage and the master index.
#ifndef DBFILE_FILEDBCRLRECORDFIELDS_H
#define DBFILE_FILEDBCRLRECORDFIELDS_H

#include <cstdint>

#include "zef/zefasn.h"
#include "zef/zefbuffer.h"
#include "zef/zefcrypto.h"

class FileDBBuffer;

class FileDBCRLRecordFields {
 public:
  // Every field zero or empty, as an all-zero slot decodes.
  FileDBCRLRecordFields();
  // The fields of a CRL record. Throws what the toolkit's conversions,
  // digests and DER encoding throw.
  FileDBCRLRecordFields(const ZEFAlgorithmFactory& factory, const ZEFASNCRLRecord& record, uint32_t recordFlag);
  // Decodes the slot held in buffer from its start. Throws 571002 when a
  // field runs past the buffer's end.
  explicit FileDBCRLRecordFields(FileDBBuffer& buffer);
  ~FileDBCRLRecordFields();

  FileDBCRLRecordFields(const FileDBCRLRecordFields&) = default;
  FileDBCRLRecordFields& operator=(const FileDBCRLRecordFields&) = default;

  // Resets buffer and encodes the fields into it; the encoded size. Throws
  // 571002 when they do not fit its capacity.
  uint64_t toBuffer(FileDBBuffer& buffer) const;
  // The encoded size, computed without encoding.
  uint64_t getSize() const;

  uint32_t recordFlag;
  uint32_t recordID;
  ZEFBuffer encoding;
  ZEFBuffer label;
  ZEFBuffer signatureHash;
  ZEFBuffer unsignedCRLHash;
  ZEFBuffer issuerNameHash;
};

#endif  // DBFILE_FILEDBCRLRECORDFIELDS_H
