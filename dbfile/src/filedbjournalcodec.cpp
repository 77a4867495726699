/*
 * Turns one pending slot update into a flat byte image and back: a big-endian head with slot
 * position, header size and record length, then the header bytes, then the slot bytes. decode
 * checks the head against the journal's own size and the table's size before it reads the rest.
 */
#include "filedbjournalcodec.h"

#include <cstring>

#include "filedbbinaryfile.h"

namespace {

void putBE(uint8_t* p, uint64_t v, int bytes) {
  // Most significant byte first: for 4 bytes the shifts are 24, 16, 8 and 0, so 80 is written as
  // 00 00 00 50.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t getBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::vector<uint8_t> FileDBJournalCodec::encode(uint64_t position, const uint8_t* header, uint32_t H,
                                                const uint8_t* slot, uint32_t L) {
  // H is widened to 64 bits before adding, so two large 32-bit lengths cannot wrap the sum.
  std::vector<uint8_t> bytes(kHeadSize + uint64_t(H) + L);
  putBE(bytes.data(), position, 8);
  putBE(bytes.data() + 8, H, 4);
  putBE(bytes.data() + 12, L, 4);
  if (H != 0) std::memcpy(bytes.data() + kHeadSize, header, H);
  if (L != 0) std::memcpy(bytes.data() + kHeadSize + H, slot, L);
  return bytes;
}

bool FileDBJournalCodec::decode(FileDBBinaryFile& f, uint64_t tableSize, Entry& entry, std::string& why) {
  const uint64_t size = f.getSize();
  if (size < kHeadSize) {
    why = "shorter than its 16-byte head";
    return false;
  }
  uint8_t head[kHeadSize];
  uint64_t n = sizeof head;
  f.setPosition(0);
  f.read(head, n);
  // Filled as a local and moved out at the end, so entry keeps its old content when a check fails.
  Entry j;
  j.position = getBE(head, 8);
  j.headerSize = static_cast<uint32_t>(getBE(head + 8, 4));
  j.recordLength = static_cast<uint32_t>(getBE(head + 12, 4));
  const uint32_t H = j.headerSize;
  const uint32_t L = j.recordLength;
  if (H != 80 && H != 88 && H != 144) {
    why = "header size " + std::to_string(H) + " is none of 80, 88, 144";
    return false;
  }
  // Also keeps the modulo by L further down from dividing by zero.
  if (L == 0) {
    why = "record length 0";
    return false;
  }
  // With H = 80 and L = 100 the journal must be exactly 196 bytes; one cut short or with bytes
  // left over is refused.
  if (size != kHeadSize + uint64_t(H) + L) {
    why = std::to_string(size) + " bytes, not the " + std::to_string(kHeadSize + uint64_t(H) + L) + " its head gives";
    return false;
  }
  // Compared without sums that could wrap: H <= position <= size - L.
  if (j.position < H || j.position > tableSize || L > tableSize - j.position || (j.position - H) % L != 0) {
    why = "slot position " + std::to_string(j.position) + " is not that of a whole slot of the table";
    return false;
  }
  f.read(j.bytes, uint64_t(H) + L);
  entry = std::move(j);
  return true;
}
