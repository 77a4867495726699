// ZEFString: a byte string with value semantics.
#include "zef/zefstring.h"

#include <ostream>
#include <string>

#include "coresupport.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace {
const char kSource[] = "./toolkit/src/core/zefstring";
}  // namespace

// Null gives an empty string. Reading stops at the first zero byte; data that may contain one
// needs the constructor with a length.
ZEFString::ZEFString(const char* text) {
  if (text != nullptr) bytes_.assign(text);
}

// A null pointer is accepted only together with length 0.
ZEFString::ZEFString(const char* data, size_t length) {
  if (length != 0) {
    if (data == nullptr) throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "null data");
    bytes_.assign(data, length);
  }
}

ZEFString::ZEFString(const std::string& bytes) : bytes_(bytes) {}

ZEFString::ZEFString(std::string&& bytes) : bytes_(std::move(bytes)) {}

int ZEFString::compare(const ZEFString& other) const {
  return zef_core::compareBytes(bytes_.data(), bytes_.size(), other.bytes_.data(), other.bytes_.size());
}

// On "abcd", position 3 and n 5 with data "XY" give "abcXY". A position equal to the size appends,
// and null data of length 0 only erases; "" stands in for it because std::string must not be given
// a null pointer.
void ZEFString::replace(size_t pos, size_t n, const char* data, size_t dataLength) {
  if (pos > bytes_.size()) {
    throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "replace position past the end");
  }
  if (dataLength != 0 && data == nullptr) {
    throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "null data");
  }
  // std::string clips n at the end, so the part of the data past the end grows the string.
  bytes_.replace(pos, n, data != nullptr ? data : "", dataLength);
}

ZEFString& ZEFString::operator+=(const ZEFString& other) {
  bytes_ += other.bytes_;
  return *this;
}

ZEFString operator+(const ZEFString& a, const ZEFString& b) {
  ZEFString r(a);
  r += b;
  return r;
}

// Writes printable ASCII as it is and other bytes as \xNN: a newline becomes \x0a. The backslash
// is escaped too, as \x5c, so a backslash in the output always begins an escape.
std::ostream& ZEFString::display(std::ostream& out) const {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes_.size());
  for (char ch : bytes_) {
    // char may be signed; without the cast a byte from 0x80 up could give a negative index into
    // kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      text += "\\x";
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0xf]);
    }
  }
  return out << text;
}

std::ostream& operator<<(std::ostream& out, const ZEFString& s) { return s.display(out); }
