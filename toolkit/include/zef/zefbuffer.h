// Byte buffers of the toolkit.
//
// ZEFBuffer: owned bytes with value semantics, three-way compare and a hex
// display. Its memory is wiped when it is released, since buffers carry
// digests and, inside the toolkit, clear password bytes.
// ZEFFastBuffer: a growable buffer for building byte strings.
// ZEFASNCBuffer / ZEFASNBuffer: a data address and a length; the second owns
// its storage and has the virtual operations that derived buffers refine.
#ifndef ZEF_ZEFBUFFER_H
#define ZEF_ZEFBUFFER_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class ZEFBuffer {
 public:
  ZEFBuffer() = default;
  ZEFBuffer(const void* data, size_t length);
  explicit ZEFBuffer(size_t length);  // length zero bytes
  ZEFBuffer(const ZEFBuffer& other);
  ZEFBuffer(ZEFBuffer&& other) noexcept;
  ZEFBuffer& operator=(const ZEFBuffer& other);
  ZEFBuffer& operator=(ZEFBuffer&& other) noexcept;
  ~ZEFBuffer();

  const uint8_t* getData() const { return bytes_.data(); }
  uint8_t* getData() { return bytes_.data(); }
  size_t getLength() const { return bytes_.size(); }
  bool isEmpty() const { return bytes_.empty(); }

  void set(const void* data, size_t length);
  void append(const void* data, size_t length);
  void resize(size_t length);  // new bytes are zero
  void clear();

  // Negative, zero or positive: bytes compared unsigned, then the shorter first.
  int compare(const ZEFBuffer& other) const;
  friend bool operator==(const ZEFBuffer& a, const ZEFBuffer& b) { return a.compare(b) == 0; }
  friend bool operator!=(const ZEFBuffer& a, const ZEFBuffer& b) { return a.compare(b) != 0; }
  friend bool operator<(const ZEFBuffer& a, const ZEFBuffer& b) { return a.compare(b) < 0; }

  // Lower-case hex, two digits a byte, no separators.
  std::string toHex() const;
  std::ostream& display(std::ostream& out) const;

 private:
  void wipe();
  std::vector<uint8_t> bytes_;
};

std::ostream& operator<<(std::ostream& out, const ZEFBuffer& b);

struct ZEFBufferLess {
  bool operator()(const ZEFBuffer& a, const ZEFBuffer& b) const { return a.compare(b) < 0; }
};

class ZEFFastBuffer {
 public:
  ZEFFastBuffer() = default;
  ZEFFastBuffer(const void* data, size_t length) { set(data, length); }

  const uint8_t* getData() const { return bytes_.data(); }
  uint8_t* getData() { return bytes_.data(); }
  size_t getLength() const { return bytes_.size(); }

  void set(const void* data, size_t length);
  void append(const void* data, size_t length);
  void append(uint8_t byte) { bytes_.push_back(byte); }
  void resize(size_t length) { bytes_.resize(length, 0); }
  void clear() { bytes_.clear(); }
  ZEFBuffer toBuffer() const { return ZEFBuffer(bytes_.data(), bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

// A data address and a length; does not own the bytes.
class ZEFASNCBuffer {
 public:
  ZEFASNCBuffer() = default;
  ZEFASNCBuffer(const uint8_t* data, size_t length) : data_(const_cast<uint8_t*>(data)), length_(length) {}
  virtual ~ZEFASNCBuffer();

  const uint8_t* getData() const { return data_; }
  size_t getLength() const { return length_; }

 protected:
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// An owned byte area with a data address and a length.
class ZEFASNBuffer : public ZEFASNCBuffer {
 public:
  ZEFASNBuffer() = default;
  explicit ZEFASNBuffer(size_t length);
  ZEFASNBuffer(const ZEFASNBuffer&) = delete;
  ZEFASNBuffer& operator=(const ZEFASNBuffer&) = delete;
  ~ZEFASNBuffer() override;

  uint8_t* getData() { return data_; }
  const uint8_t* getData() const { return data_; }

  // Makes the area length bytes long, keeping the common prefix; new bytes zero.
  virtual void resize(size_t length);
  // Replaces the content by a copy of the bytes (the length follows).
  virtual void set(const uint8_t* data, size_t length);
  // True when the buffer has an area (length not 0).
  virtual bool isValid() const;
  // Shortens to length bytes (no effect when already shorter).
  virtual void truncate(size_t length);
  // Drops n bytes from the front / from the back.
  virtual void cropFront(size_t n);
  virtual void cropBack(size_t n);
  // Sets every byte to zero.
  virtual void reset();
  // Bytes that hold content; the whole length here.
  virtual size_t getUsedLength() const;

 private:
  std::vector<uint8_t> storage_;
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFBUFFER_H
