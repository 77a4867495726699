// Strict DER reading and writing.
//
// ZEFDERReader walks a byte range element by element. It accepts DER only:
// definite lengths, the shortest length form (short form below 128, no
// leading zero length octets), high tag numbers only in their minimal form
// and only for numbers of 31 and above. Every length is compared against the
// bytes that remain before anything is read, so a reader never looks past
// its range. A reader over the contents of a constructed element is one
// level deeper; beyond kZEFDERMaxDepth levels it refuses to go on.
//
// Failures (all ZEFException):
//   579001  truncated, indefinite, non-minimal or otherwise malformed input,
//           an unexpected tag, bytes left over where none may be;
//   579002  nesting deeper than kZEFDERMaxDepth;
//   579003  an element whose length exceeds kZEFDERMaxElementSize.
// Messages give the offset of the offending element from the start of the
// outermost input.
//
// Elements point into the reader's input, which the caller keeps alive.
// ZEFDERWriter appends encodings to a ZEFFastBuffer.
#ifndef ZEF_ZEFDER_H
#define ZEF_ZEFDER_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstddef>
#include <cstdint>
#include <string>

#include "zef/zefbuffer.h"

constexpr unsigned kZEFDERMaxDepth = 32;
constexpr size_t kZEFDERMaxElementSize = size_t{64} << 20;  // 64 MiB

// Identifier octets of the tags the toolkit reads and writes.
namespace zef_der {
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOID = 0x06;
constexpr uint8_t kUTF8String = 0x0C;
constexpr uint8_t kNumericString = 0x12;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kT61String = 0x14;
constexpr uint8_t kIA5String = 0x16;
constexpr uint8_t kUTCTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kVisibleString = 0x1A;
constexpr uint8_t kUniversalString = 0x1C;
constexpr uint8_t kBMPString = 0x1E;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
// [n] IMPLICIT primitive / [n] constructed (EXPLICIT or IMPLICIT of a
// constructed type), for n < 31.
constexpr uint8_t contextPrimitive(unsigned n) { return static_cast<uint8_t>(0x80u | n); }
constexpr uint8_t contextConstructed(unsigned n) { return static_cast<uint8_t>(0xA0u | n); }
}  // namespace zef_der

enum class ZEFDERClass : uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

// One element as found in the input: its identifier, where it starts and how
// long its header and contents are.
struct ZEFDERElement {
  ZEFDERClass tagClass = ZEFDERClass::Universal;
  bool constructed = false;
  uint32_t tagNumber = 0;
  const uint8_t* data = nullptr;  // the first identifier octet
  size_t headerLength = 0;        // identifier and length octets
  size_t contentLength = 0;
  size_t offset = 0;  // of data from the start of the outermost input

  const uint8_t* content() const { return data + headerLength; }
  size_t size() const { return headerLength + contentLength; }
  // True when the element's identifier is the single octet given.
  bool is(uint8_t identifier) const;
  // A copy of the complete element (identifier, length, contents).
  ZEFBuffer copy() const;
  ZEFBuffer copyContent() const;
};

class ZEFDERReader {
 public:
  // A reader over [data, data+length) at depth 0.
  ZEFDERReader(const uint8_t* data, size_t length);

  // A reader over the contents of element, which must be constructed
  // (579001) and no deeper than kZEFDERMaxDepth (579002).
  // Requires: element was read by this reader or by another reader over
  // the same outermost input.
  ZEFDERReader enter(const ZEFDERElement& element) const;

  bool atEnd() const { return pos_ == end_; }
  size_t remaining() const { return end_ - pos_; }
  unsigned getDepth() const { return depth_; }
  // True when an element follows whose identifier is the single octet given.
  bool peekIs(uint8_t identifier) const;

  // The next element, any tag.
  ZEFDERElement read();
  // The next element, which must carry the identifier (else 579001).
  ZEFDERElement read(uint8_t identifier);
  // read(identifier) followed by enter().
  ZEFDERReader readConstructed(uint8_t identifier);
  // Throws 579001 unless every byte has been read.
  void finish() const;

  // INTEGER contents (two's complement). Strict: minimal contents required;
  // lenient: any non-empty contents (serial numbers of certificates in use).
  ZEFDERElement readInteger(bool strict = true);
  // A minimal, non-negative INTEGER no greater than max; 579011 when out of
  // range.
  uint64_t readUnsigned(uint64_t max);
  // UTCTime or GeneralizedTime as seconds since 1970-01-01T00:00:00Z.
  int64_t readTime();
  // An OBJECT IDENTIFIER in dotted form.
  std::string readOID();

  // Throws 579001 with the offset of element (the reason is the message).
  [[noreturn]] void fail(const ZEFDERElement& element, const char* reason) const;
  [[noreturn]] void fail(const char* reason) const;

 private:
  ZEFDERReader(const uint8_t* base, size_t begin, size_t end, size_t baseOffset, unsigned depth);
  // Parses the element header at pos_ without moving.
  ZEFDERElement parseHeader() const;

  const uint8_t* base_;
  size_t pos_;
  size_t end_;
  size_t baseOffset_;  // offset of base_ from the start of the outermost input
  unsigned depth_;
};

namespace zef_der {
// Checks that [data, data+length) is exactly one DER element whose
// constructed parts are, all the way down, sequences of DER elements.
void checkEncoding(const uint8_t* data, size_t length);
// Time conversion shared by the reader and callers with text in hand:
// UTCTime ("YYMMDDHHMMSSZ") or GeneralizedTime ("YYYYMMDDHHMMSS[.f]Z").
// Returns false for text that is neither.
bool parseTime(bool generalized, const uint8_t* text, size_t length, int64_t& seconds);
// Dotted text of OBJECT IDENTIFIER contents; false when malformed.
bool oidToString(const uint8_t* content, size_t length, std::string& dotted);
}  // namespace zef_der

class ZEFDERWriter {
 public:
  static void appendHeader(ZEFFastBuffer& out, uint8_t identifier, size_t contentLength);
  static void appendElement(ZEFFastBuffer& out, uint8_t identifier, const uint8_t* content, size_t length);
  static void appendElement(ZEFFastBuffer& out, uint8_t identifier, const ZEFFastBuffer& content) {
    appendElement(out, identifier, content.getData(), content.getLength());
  }
  // INTEGER with the shortest two's complement form of value.
  static void appendUnsigned(ZEFFastBuffer& out, uint64_t value);
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFDER_H
