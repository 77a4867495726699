// Text and byte strings of the toolkit.
//
// ZEFString is a byte string with value semantics (it may hold any bytes,
// zero bytes included); ZEFConstString is the same thing used where a string
// is only read. Both compare with a three-way comparison of their bytes.
#ifndef ZEF_ZEFSTRING_H
#define ZEF_ZEFSTRING_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstddef>
#include <iosfwd>
#include <string>

class ZEFString {
 public:
  ZEFString() = default;
  ZEFString(const char* text);  // NOLINT: implicit from literals on purpose
  ZEFString(const char* data, size_t length);
  ZEFString(const std::string& bytes);  // NOLINT
  ZEFString(std::string&& bytes);       // NOLINT

  size_t size() const { return bytes_.size(); }
  size_t length() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const char* data() const { return bytes_.data(); }
  char* data() { return bytes_.data(); }
  // Zero-terminated view; text after an embedded zero byte is not seen.
  const char* c_str() const { return bytes_.c_str(); }
  const std::string& str() const { return bytes_; }
  std::string& str() { return bytes_; }

  // Negative, zero or positive, as the bytes compare (unsigned, then length).
  int compare(const ZEFString& other) const;

  void resize(size_t n) { bytes_.resize(n, '\0'); }
  void clear() { bytes_.clear(); }
  void assign(const char* data, size_t n) { bytes_.assign(data, n); }
  void append(const char* data, size_t n) { bytes_.append(data, n); }
  // Replaces n bytes at pos by the data; the string grows where it reaches
  // past its end. Requires: pos <= size().
  void replace(size_t pos, size_t n, const char* data, size_t dataLength);

  ZEFString& operator+=(const ZEFString& other);
  friend ZEFString operator+(const ZEFString& a, const ZEFString& b);

  // Writes the bytes as text: printable ASCII as is, others as \xNN.
  std::ostream& display(std::ostream& out) const;

  friend bool operator==(const ZEFString& a, const ZEFString& b) { return a.bytes_ == b.bytes_; }
  friend bool operator!=(const ZEFString& a, const ZEFString& b) { return a.bytes_ != b.bytes_; }
  friend bool operator<(const ZEFString& a, const ZEFString& b) { return a.compare(b) < 0; }

 private:
  std::string bytes_;
};

// Declared here as well as a friend, so that it is exported.
ZEFString operator+(const ZEFString& a, const ZEFString& b);
std::ostream& operator<<(std::ostream& out, const ZEFString& s);

class ZEFConstString : public ZEFString {
 public:
  using ZEFString::ZEFString;
  ZEFConstString() = default;
  ZEFConstString(const ZEFString& s) : ZEFString(s) {}  // NOLINT
};

// Ordering for ordered maps keyed by strings (uses the three-way compare).
struct ZEFStringLess {
  bool operator()(const ZEFString& a, const ZEFString& b) const { return a.compare(b) < 0; }
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFSTRING_H
