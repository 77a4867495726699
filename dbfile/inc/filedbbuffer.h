// FileDBBuffer: the fixed-capacity buffer through which every record slot
// passes between the file and the program.
//
// Its capacity is the file's fixed record length. The toolkit buffer that it
// derives from holds all capacity bytes and keeps its length at the
// capacity, so whenever the buffer is fed to a digest or written out by its
// data address, all capacity bytes take part, the zero bytes after the end
// mark included.
//
// It has a position (where the next put, get or read begins) and an end mark
// (the highest position reached by writing or by reading from a file);
// position <= end <= capacity after every successful operation. Integers go
// big-endian (most significant byte first) on every host; a byte string goes
// as its length (u32) followed by its bytes.
//
// Every refused access throws ZEFDBException 571002 with the source path
// "./dbfile/src/filedbbuffer" and changes nothing; a length-prefixed string
// that is refused leaves the position (and, when writing, the end mark) just
// after its 4-byte length. Failures of the file's read pass through.
//
// Threads: a buffer belongs to one storage or one hash computation at a time.
#ifndef DBFILE_FILEDBBUFFER_H
#define DBFILE_FILEDBBUFFER_H

#include <cstddef>
#include <cstdint>

#include "zef/zefbuffer.h"

class FileDBBinaryFile;

class FileDBBuffer : public ZEFASNBuffer {
 public:
  // capacity zero bytes; end and position 0.
  explicit FileDBBuffer(uint32_t capacity);
  ~FileDBBuffer() override;

  // All capacity bytes zero; end and position 0.
  void reset() override;
  // The end mark: the size of what an encoder wrote.
  size_t getUsedLength() const override;

  uint64_t getCapacity() const { return getLength(); }
  uint64_t getPosition() const { return position; }
  uint64_t getEnd() const { return end; }

  // Requires: p < capacity and p <= end (else 571002).
  void setPosition(uint64_t p);

  // Requires: position + n <= capacity (else 571002).
  void put(const void* bytes, uint64_t n);
  void put(const uint32_t& value);
  void put(const uint16_t& value);
  void put(const uint8_t& value);
  // The length as a u32, then the bytes. Throws 571002 for a buffer longer
  // than a u32 can count.
  void put(const ZEFBuffer& value);

  // Requires: n <= end - position (else 571002).
  void get(void* bytes, uint64_t n);
  void get(uint32_t& value);
  void get(uint16_t& value);
  void get(uint8_t& value);
  // A u32 length n, then n bytes (n <= end - position, else 571002 with the
  // target unchanged).
  void get(ZEFBuffer& value);

  // Reads n bytes from the file's current position into the buffer at the
  // position; nothing for n = 0. Requires: position + n <= capacity (else
  // 571002). Throws what the file's read throws (574008 when short).
  void read(FileDBBinaryFile& file, uint64_t n);

 private:
  uint64_t end;
  uint64_t position;
};

#endif  // DBFILE_FILEDBBUFFER_H
