// FileDBJournalCodec: the bytes of the journal of an update in place
// ("<table file>.update"), written by FileDBUpdateJournal and read back by
// the repair routine (FileDBRecovery), which the read-write open of a table
// also runs over leftovers.
//
// Layout, all integers big-endian:
//   0   slot position (8 bytes), the byte offset of the slot in the table
//   8   header size H (4): 80, 88 or 144
//   12  record length L (4)
//   16  the H bytes of the table's header before the update
//   16+H  the L bytes of the slot before the update
//
// A journal read back may be damaged or crafted: before a byte of it is
// used, H must be one of the three header sizes, L not 0, the file exactly
// 16 + H + L bytes, and the position that of a whole slot inside the table
// (compared without sums that could wrap: H <= position <= size - L, and
// position - H a multiple of L). The head is checked before the body is
// read, so a journal that claims more than it holds is never read whole.
#ifndef DBFILE_FILEDBJOURNALCODEC_H
#define DBFILE_FILEDBJOURNALCODEC_H

#include <cstdint>
#include <string>
#include <vector>

#include "zef/zefstring.h"

class FileDBBinaryFile;

class FileDBJournalCodec {
 public:
  static constexpr uint64_t kHeadSize = 16;

  // One journal: where the slot is and the old bytes of header and slot.
  struct Entry {
    uint64_t position = 0;
    uint32_t headerSize = 0;
    uint32_t recordLength = 0;
    ZEFString bytes;  // the H header bytes, then the L slot bytes
  };

  // The journal's bytes for the slot at position of a table whose header
  // is the H bytes at header and whose slot is the L bytes at slot.
  static std::vector<uint8_t> encode(uint64_t position, const uint8_t* header, uint32_t H, const uint8_t* slot,
                                     uint32_t L);

  // Reads the journal in f as one of a table of tableSize bytes. False, with
  // the reason in why, when it does not fit that table (nothing is read past
  // its head then); the file's own read errors are thrown.
  static bool decode(FileDBBinaryFile& f, uint64_t tableSize, Entry& entry, std::string& why);
};

#endif  // DBFILE_FILEDBJOURNALCODEC_H
