// Strict DER reader and writer.
#include "zef/zefder.h"

#include <limits>
#include <string>

#include "asnsupport.h"

namespace {

// Reads DER with strict checks and writes it in minimal form. A reader is a range over memory it
// does not own: parseHeader checks tag and length against that range, read moves past the element,
// and enter opens a child reader on the contents of a constructed one. The parent is by then
// already behind the whole element, so the two advance independently. Callers end with finish to
// make sure that nothing is left over. checkEncoding applies the same reader recursively to a
// whole element, and failures are thrown with the offset of the element concerned.
const char kSource[] = "./toolkit/src/asn/zefder";

[[noreturn]] void failAt(long code, size_t offset, const std::string& reason) {
  ZEF_ASN_THROW(kSource, code, "DER: " + reason + " at offset " + std::to_string(offset));
}

// Universal tags that DER encodes only in the primitive form: the simple
// types and every string type (SEQUENCE 16 and SET 17 are the constructed ones).
bool isPrimitiveOnly(uint32_t tag) {
  return (tag >= 1 && tag <= 6) || tag == 9 || tag == 10 || (tag >= 12 && tag <= 15) || (tag >= 18 && tag <= 28) ||
         tag == 30;
}

bool allDigits(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// Call allDigits on the same range first. The callers here pass at most four digits, so the result
// cannot overflow.
unsigned digits(const uint8_t* p, size_t n) {
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(p[i] - '0');
  return v;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and the leap day
  // becomes the last day of the year.
  y -= m <= 2 ? 1 : 0;
  // Rounds towards minus infinity, because plain division would round negative years towards zero
  // and make yoe negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
unsigned daysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Checks one element and, when it is constructed, everything inside it.
// The depth limit of enter() bounds the recursion.
void checkElement(ZEFDERReader& parent, const ZEFDERElement& e) {
  // Constructed elements have no contents of their own to check, only children. Each child is
  // read, which validates its header, and then checked in turn.
  if (e.constructed) {
    ZEFDERReader inner = parent.enter(e);
    while (!inner.atEnd()) {
      ZEFDERElement child = inner.read();
      checkElement(inner, child);
    }
    return;
  }
  // The type behind a context, application or private tag is not known without the schema, so its
  // contents are left alone.
  if (e.tagClass != ZEFDERClass::Universal) return;
  switch (e.tagNumber) {
    case 1:  // BOOLEAN: one octet, 00 or FF
      if (e.contentLength != 1 || (e.content()[0] != 0x00 && e.content()[0] != 0xFF)) parent.fail(e, "bad BOOLEAN");
      break;
    case 2: {  // INTEGER: minimal
      const uint8_t* c = e.content();
      if (e.contentLength == 0) parent.fail(e, "empty INTEGER");
      // The first nine bits must not all be equal. 00 7F is refused because 7F says the same,
      // while 00 80 is needed for 128, as 80 alone would be negative.
      if (e.contentLength > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
        parent.fail(e, "non-minimal INTEGER");
      }
      break;
    }
    case 3:  // BIT STRING
      // The first octet counts the unused bits of the last one, so it is at most 7, and 0 when no
      // other octets follow.
      if (e.contentLength == 0 || e.content()[0] > 7 || (e.contentLength == 1 && e.content()[0] != 0)) {
        parent.fail(e, "bad BIT STRING");
      }
      break;
    case 5:  // NULL
      if (e.contentLength != 0) parent.fail(e, "bad NULL");
      break;
    case 6: {
      // Only the verdict of oidToString matters here; the text is thrown away.
      std::string dotted;
      if (!zef_der::oidToString(e.content(), e.contentLength, dotted)) parent.fail(e, "bad OBJECT IDENTIFIER");
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Comparing the whole octet tests class, constructed bit and tag number at once. An element
// without data matches nothing.
bool ZEFDERElement::is(uint8_t identifier) const {
  // Identifiers of tag numbers below 31 are one octet; higher numbers never match.
  return data != nullptr && tagNumber < 31 && data[0] == identifier;
}

// Header and contents, so the copy can be parsed on its own; copyContent leaves the header out.
ZEFBuffer ZEFDERElement::copy() const { return ZEFBuffer(data, size()); }

ZEFBuffer ZEFDERElement::copyContent() const { return ZEFBuffer(content(), contentLength); }

// Keeps only the pointer, so the input must outlive the reader, its children and the elements
// read. Null with length 0 is accepted as empty input, and the first read then fails.
ZEFDERReader::ZEFDERReader(const uint8_t* data, size_t length)
    : base_(data), pos_(0), end_(length), baseOffset_(0), depth_(0) {
  if (data == nullptr && length != 0) ZEF_ASN_THROW(kSource, zef_err::kToolkitArgument, "DER: null input");
}

ZEFDERReader::ZEFDERReader(const uint8_t* base, size_t begin, size_t end, size_t baseOffset, unsigned depth)
    : base_(base), pos_(begin), end_(end), baseOffset_(baseOffset), depth_(depth) {}

// Pass only elements read from this reader, because the child's range is worked out as a distance
// from base_. The position of this reader does not change.
ZEFDERReader ZEFDERReader::enter(const ZEFDERElement& element) const {
  if (!element.constructed) fail(element, "primitive element where a constructed one belongs");
  // A reader made from raw input has depth 0 and each level adds 1, so a limit on depth also
  // limits the stack used by checkElement.
  if (depth_ + 1 > kZEFDERMaxDepth) {
    failAt(zef_err::kDERTooDeep, element.offset, "nesting deeper than " + std::to_string(kZEFDERMaxDepth));
  }
  // The element lies inside this reader's range: its contents start at an
  // index into base_ that read() has already checked.
  const size_t begin = static_cast<size_t>(element.content() - base_);
  return ZEFDERReader(base_, begin, begin + element.contentLength, baseOffset_, depth_ + 1);
}

// Looks at one octet without validating the element, and is false at the end of the range, which
// suits optional fields.
bool ZEFDERReader::peekIs(uint8_t identifier) const { return pos_ < end_ && base_[pos_] == identifier; }

// Validates the header at pos_ without moving, so the read functions advance only after success.
// On return the complete element is known to lie within the range.
ZEFDERElement ZEFDERReader::parseHeader() const {
  ZEFDERElement e;
  e.offset = baseOffset_ + pos_;
  if (pos_ >= end_) failAt(zef_err::kDERMalformed, e.offset, "element expected, input ends");
  size_t p = pos_;
  const uint8_t first = base_[p++];
  e.data = base_ + pos_;
  // The identifier splits into two class bits, the constructed bit and five tag bits: 0x30 is
  // Universal, constructed, tag 16.
  e.tagClass = static_cast<ZEFDERClass>(first >> 6);
  e.constructed = (first & 0x20) != 0;
  uint32_t tag = first & 0x1Fu;
  if (tag == 0x1F) {
    // High tag number: base-128 octets, minimal, at least 31, at most 28 bits.
    tag = 0;
    size_t count = 0;
    for (;;) {
      if (p >= end_) failAt(zef_err::kDERMalformed, e.offset, "truncated tag");
      const uint8_t b = base_[p++];
      // A leading 0x80 contributes only zero bits, so a shorter form exists.
      if (count == 0 && b == 0x80) failAt(zef_err::kDERMalformed, e.offset, "non-minimal tag");
      if (++count > 4) failAt(zef_err::kDERMalformed, e.offset, "tag number too large");
      tag = (tag << 7) | (b & 0x7Fu);
      if ((b & 0x80) == 0) break;
    }
    // Numbers up to 30 fit into the identifier octet and must be written there.
    if (tag < 31) failAt(zef_err::kDERMalformed, e.offset, "non-minimal tag");
  }
  e.tagNumber = tag;
  if (e.tagClass == ZEFDERClass::Universal) {
    if (tag == 0) failAt(zef_err::kDERMalformed, e.offset, "end-of-contents octets");
    if ((tag == 16 || tag == 17) && !e.constructed) failAt(zef_err::kDERMalformed, e.offset, "primitive SEQUENCE/SET");
    if (isPrimitiveOnly(tag) && e.constructed) failAt(zef_err::kDERMalformed, e.offset, "constructed string form");
  }

  if (p >= end_) failAt(zef_err::kDERMalformed, e.offset, "truncated length");
  const uint8_t lb = base_[p++];
  size_t length = 0;
  if (lb < 0x80) {
    length = lb;
  } else if (lb == 0x80) {
    failAt(zef_err::kDERMalformed, e.offset, "indefinite length");
  } else if (lb == 0xFF) {
    failAt(zef_err::kDERMalformed, e.offset, "reserved length octet");
  } else {
    const size_t n = lb & 0x7Fu;
    // Must come before the next line, which reads base_[p]. n is at least 1 here, since 0x80 was
    // handled above.
    if (n > end_ - p) failAt(zef_err::kDERMalformed, e.offset, "truncated length");
    if (base_[p] == 0) failAt(zef_err::kDERMalformed, e.offset, "non-minimal length");
    if (n > sizeof(uint32_t)) failAt(zef_err::kDERTooLarge, e.offset, "element too large");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | base_[p + i];
    p += n;
    // 81 7F is refused because the single octet 7F says the same; 81 80, for 128, is the shortest
    // long form.
    if (v < 0x80) failAt(zef_err::kDERMalformed, e.offset, "non-minimal length");
    if (v > kZEFDERMaxElementSize) failAt(zef_err::kDERTooLarge, e.offset, "element too large");
    length = static_cast<size_t>(v);
  }
  // Written as a subtraction because p + length could wrap around; p never passes end_.
  if (length > end_ - p) failAt(zef_err::kDERMalformed, e.offset, "truncated contents");
  e.headerLength = p - pos_;
  e.contentLength = length;
  return e;
}

ZEFDERElement ZEFDERReader::read() {
  ZEFDERElement e = parseHeader();
  pos_ += e.size();
  return e;
}

// A different tag throws before pos_ moves, so the reader still stands at the element that did not
// match.
ZEFDERElement ZEFDERReader::read(uint8_t identifier) {
  ZEFDERElement e = parseHeader();
  if (!e.is(identifier)) {
    static const char kHex[] = "0123456789abcdef";
    std::string want = "tag 0x";
    want += kHex[identifier >> 4];
    want += kHex[identifier & 0xF];
    fail(e, (want + " expected").c_str());
  }
  pos_ += e.size();
  return e;
}

ZEFDERReader ZEFDERReader::readConstructed(uint8_t identifier) {
  ZEFDERElement e = read(identifier);
  return enter(e);
}

void ZEFDERReader::finish() const {
  if (pos_ != end_) failAt(zef_err::kDERMalformed, baseOffset_ + pos_, "unexpected trailing bytes");
}

// With strict off, superfluous leading octets are tolerated, but an INTEGER without contents fails
// in both modes.
ZEFDERElement ZEFDERReader::readInteger(bool strict) {
  ZEFDERElement e = read(zef_der::kInteger);
  const uint8_t* c = e.content();
  if (e.contentLength == 0) fail(e, "empty INTEGER");
  if (strict && e.contentLength > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
    fail(e, "non-minimal INTEGER");
  }
  return e;
}

// max is inclusive. Malformed DER fails in readInteger, while a well-formed number that is
// negative or too big gets the separate code kASNBadValue.
uint64_t ZEFDERReader::readUnsigned(uint64_t max) {
  ZEFDERElement e = readInteger(true);
  const uint8_t* c = e.content();
  if ((c[0] & 0x80) != 0) {
    ZEF_ASN_THROW(kSource, zef_err::kASNBadValue, "negative value at offset " + std::to_string(e.offset));
  }
  // Skips the sign octet: 00 FF FF FF FF leaves four octets and gives 4294967295. For a plain 00
  // nothing is left and v stays 0.
  size_t i = c[0] == 0 ? 1 : 0;
  if (e.contentLength - i > sizeof(uint64_t)) {
    ZEF_ASN_THROW(kSource, zef_err::kASNBadValue, "value out of range at offset " + std::to_string(e.offset));
  }
  uint64_t v = 0;
  for (; i < e.contentLength; ++i) v = (v << 8) | c[i];
  if (v > max) {
    ZEF_ASN_THROW(kSource, zef_err::kASNBadValue, "value out of range at offset " + std::to_string(e.offset));
  }
  return v;
}

int64_t ZEFDERReader::readTime() {
  ZEFDERElement e = read();
  const bool generalized = e.is(zef_der::kGeneralizedTime);
  if (!generalized && !e.is(zef_der::kUTCTime)) fail(e, "UTCTime or GeneralizedTime expected");
  int64_t seconds = 0;
  if (!zef_der::parseTime(generalized, e.content(), e.contentLength, seconds)) fail(e, "malformed time");
  return seconds;
}

std::string ZEFDERReader::readOID() {
  ZEFDERElement e = read(zef_der::kOID);
  std::string dotted;
  if (!zef_der::oidToString(e.content(), e.contentLength, dotted)) fail(e, "malformed OBJECT IDENTIFIER");
  return dotted;
}

void ZEFDERReader::fail(const ZEFDERElement& element, const char* reason) const {
  failAt(zef_err::kDERMalformed, element.offset, reason);
}

void ZEFDERReader::fail(const char* reason) const { failAt(zef_err::kDERMalformed, baseOffset_ + pos_, reason); }

namespace zef_der {

// The input must be exactly one element, with nothing after it.
void checkEncoding(const uint8_t* data, size_t length) {
  ZEFDERReader in(data, length);
  ZEFDERElement e = in.read();
  in.finish();
  checkElement(in, e);
}

bool parseTime(bool generalized, const uint8_t* text, size_t length, int64_t& seconds) {
  unsigned year;
  size_t p;
  if (generalized) {
    // YYYYMMDDHHMMSS, an optional fraction without trailing zeros, Z.
    if (length < 15 || !allDigits(text, 14)) return false;
    year = digits(text, 4);
    p = 4;
    size_t tail = 14;
    if (text[tail] == '.') {
      size_t f = tail + 1;
      while (f < length && text[f] >= '0' && text[f] <= '9') ++f;
      // Refuses a point without digits and a fraction ending in 0. A valid fraction is accepted
      // but does not enter the result, which has whole seconds.
      if (f == tail + 1 || text[f - 1] == '0') return false;
      tail = f;
    }
    // The length is compared first, so text[tail] is read only when it is the last octet.
    if (tail + 1 != length || text[tail] != 'Z') return false;
  } else {
    // YYMMDDHHMMSSZ; years 50-99 are 1950-1999.
    if (length != 13 || !allDigits(text, 12) || text[12] != 'Z') return false;
    const unsigned yy = digits(text, 2);
    year = yy >= 50 ? 1900 + yy : 2000 + yy;
    p = 2;
  }
  const unsigned month = digits(text + p, 2);
  const unsigned day = digits(text + p + 2, 2);
  const unsigned hour = digits(text + p + 4, 2);
  const unsigned minute = digits(text + p + 6, 2);
  const unsigned second = digits(text + p + 8, 2);
  // The month is tested before daysInMonth uses it as an index, so the order matters. Second 60 is
  // allowed for leap seconds and counts as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  seconds = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return true;
}

// Returns false for empty, truncated, non-minimal or oversized input; dotted may then hold the
// part converted so far.
bool oidToString(const uint8_t* content, size_t length, std::string& dotted) {
  dotted.clear();
  if (length == 0) return false;
  size_t i = 0;
  bool first = true;
  while (i < length) {
    if (content[i] == 0x80) return false;  // non-minimal subidentifier
    uint64_t v = 0;
    for (;;) {
      if (i >= length) return false;  // last octet has the continuation bit
      // Shifting by 7 would push bits out of the 64, so larger arcs are refused instead of being
      // cut.
      if (v > (std::numeric_limits<uint64_t>::max() >> 7)) return false;
      const uint8_t b = content[i++];
      v = (v << 7) | (b & 0x7Fu);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      // The first number packs two arcs as 40 * first + second, and only a first arc of 2 allows a
      // second above 39. The octets 55 04 03 start with 85, giving 2.5, and the whole is 2.5.4.3.
      const uint64_t arc = v < 40 ? 0 : (v < 80 ? 1 : 2);
      dotted += std::to_string(arc) + "." + std::to_string(v - arc * 40);
      first = false;
    } else {
      dotted += "." + std::to_string(v);
    }
  }
  return true;
}

}  // namespace zef_der

void ZEFDERWriter::appendHeader(ZEFFastBuffer& out, uint8_t identifier, size_t contentLength) {
  out.append(identifier);
  if (contentLength < 0x80) {
    out.append(static_cast<uint8_t>(contentLength));
    return;
  }
  uint8_t octets[sizeof(size_t)];
  size_t n = 0;
  // Collects the octets lowest first; they are written out in reverse. A length of 300 becomes 82
  // 01 2C.
  for (size_t v = contentLength; v != 0; v >>= 8) octets[n++] = static_cast<uint8_t>(v & 0xFF);
  out.append(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.append(octets[--n]);
}

void ZEFDERWriter::appendElement(ZEFFastBuffer& out, uint8_t identifier, const uint8_t* content, size_t length) {
  appendHeader(out, identifier, length);
  // content may be null when length is 0.
  if (length != 0) out.append(content, length);
}

void ZEFDERWriter::appendUnsigned(ZEFFastBuffer& out, uint64_t value) {
  uint8_t octets[sizeof(uint64_t) + 1];
  size_t n = 0;
  // The body runs at least once, so 0 is written as one zero octet and not as an empty INTEGER.
  do {
    octets[n++] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  } while (value != 0);
  // A set top bit would make the number negative, so a zero octet goes in front: 128 becomes 02 02
  // 00 80. This is why the array has one octet more than a uint64_t.
  if ((octets[n - 1] & 0x80) != 0) octets[n++] = 0;
  appendHeader(out, zef_der::kInteger, n);
  while (n > 0) out.append(octets[--n]);
}
