// Small helpers of the ASN.1 tests: hex, a DER builder, error codes.
#ifndef ZEF_TESTS_ASN_ASNTESTUTIL_H
#define ZEF_TESTS_ASN_ASNTESTUTIL_H

#include <cstdint>
#include <string>

#include "zef/zefbuffer.h"
#include "zef/zefexception.h"

namespace asntest {

using Bytes = std::string;

// "30 03 02 01 05" -> bytes; spaces ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline const uint8_t* u8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
inline Bytes bytesOf(const ZEFBuffer& b) { return Bytes(reinterpret_cast<const char*>(b.getData()), b.getLength()); }
inline ZEFBuffer bufferOf(const Bytes& b) { return ZEFBuffer(b.data(), b.size()); }

// An element with a one-octet identifier and a DER length.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + content;
}

inline Bytes seq(const Bytes& content) { return tlv(0x30, content); }

// The code of the ZEFException that f throws; 0 when it throws none.
template <class F>
long errorOf(F&& f) {
  try {
    f();
  } catch (const ZEFException& e) {
    return e.getError();
  }
  return 0;
}

}  // namespace asntest

#endif  // ZEF_TESTS_ASN_ASNTESTUTIL_H
