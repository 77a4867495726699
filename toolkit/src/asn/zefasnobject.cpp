// The base of the ASN.1 objects and the simple types: INTEGER, the label
// string, raw objects and BIT STRING.
#include <algorithm>
#include <string>
#include <vector>

#include "asnsupport.h"
#include "zef/zefasn.h"

namespace {

// Implements the base of the ASN.1 objects, the simple types, and three checks that the
// certificate and list sources share. ZEFASNInteger and ZEFASNLabelString hold only contents and
// build the header when they encode; raw objects such as ZEFASNBitString hold the whole element
// and encode by copying it. getDER rests on the encode of the concrete type. Each decode checks
// its input first and changes the object last.
const char kSource[] = "./toolkit/src/asn/zefasnobject";

// The one element that the reader's input must be, with the identifier given.
ZEFDERElement readOnly(ZEFDERReader& in, uint8_t identifier) {
  ZEFDERElement e = in.read(identifier);
  in.finish();
  return e;
}

}  // namespace

// --- ZEFASNObject ---------------------------------------------------------

ZEFASNObject::~ZEFASNObject() = default;

bool ZEFASNObject::isKindOf(const ZEFString& name) const {
  return name == getTypeName() || name == ZEFASNObject::getClassName();
}

ZEFBuffer ZEFASNObject::getDER() const {
  ZEFFastBuffer out;
  // Runs the derived type's encode, so a raw object without bytes throws here instead of giving an
  // empty buffer.
  encode(out);
  return out.toBuffer();
}

// --- ZEFASNInteger --------------------------------------------------------

ZEFASNInteger::ZEFASNInteger() : content_(1) {}

ZEFASNInteger::ZEFASNInteger(uint64_t value) {
  ZEFFastBuffer der;
  // A 64-bit value needs at most 9 octets, as a leading zero may be added to keep it positive, so
  // the length always fits in one octet. 128 becomes 02 02 00 80, of which 00 80 is kept.
  ZEFDERWriter::appendUnsigned(der, value);
  // The writer's header is two octets: identifier and a short length.
  content_.set(der.getData() + 2, der.getLength() - 2);
}

// Keeps the octets as given, also in non-minimal form, so that encode reproduces the serial number
// of a certificate exactly. decode is stricter and demands the minimal form.
ZEFASNInteger ZEFASNInteger::fromContent(const uint8_t* content, size_t length) {
  if (content == nullptr || length == 0) ZEF_ASN_THROW(kSource, zef_err::kDERMalformed, "empty INTEGER");
  ZEFASNInteger i;
  i.content_.set(content, length);
  return i;
}

bool ZEFASNInteger::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNObject::isKindOf(name);
}

void ZEFASNInteger::encode(ZEFFastBuffer& out) const {
  ZEFDERWriter::appendElement(out, zef_der::kInteger, content_.getData(), content_.getLength());
}

void ZEFASNInteger::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERElement e = in.readInteger(true);
  in.finish();
  content_ = e.copyContent();
}

std::unique_ptr<ZEFASNObject> ZEFASNInteger::clone() const { return std::make_unique<ZEFASNInteger>(*this); }

// Contents are two's complement, so the top bit of the first octet is the sign: 80 is -128, while
// 00 80 is 128.
bool ZEFASNInteger::isNegative() const { return !content_.isEmpty() && (content_.getData()[0] & 0x80) != 0; }

// Returns false for an empty, negative or too large number, and then leaves value untouched.
bool ZEFASNInteger::toUInt64(uint64_t& value) const {
  if (content_.isEmpty() || isNegative()) return false;
  const uint8_t* c = content_.getData();
  size_t i = 0;
  while (i < content_.getLength() && c[i] == 0) ++i;  // leading zeros of a non-minimal form
  // Counted after the leading zeros, so 00 followed by eight FF octets has 9 octets and still
  // fits.
  if (content_.getLength() - i > sizeof(uint64_t)) return false;
  uint64_t v = 0;
  for (; i < content_.getLength(); ++i) v = (v << 8) | c[i];
  value = v;
  return true;
}

// Works on a copy of the octets as one long base-256 number, since serial numbers may exceed 64
// bits. Digits come out lowest first and are reversed at the end, which is why the minus sign is
// appended last.
std::string ZEFASNInteger::toDecimal() const {
  if (content_.isEmpty()) return "0";
  std::vector<uint8_t> mag(content_.getData(), content_.getData() + content_.getLength());
  const bool negative = isNegative();
  if (negative) {
    // Magnitude of a two's complement number: invert and add one.
    for (uint8_t& b : mag) b = static_cast<uint8_t>(~b);
    // Adds one from the last octet; the carry moves on only while an octet wraps to 0. For FF 00,
    // which is -256, the inverted 00 FF becomes 01 00.
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  std::string digits;
  size_t start = 0;
  while (start < mag.size() && mag[start] == 0) ++start;
  // Each round divides the whole number by 10 and yields one digit. For 01 00 the first round
  // leaves 25 with remainder 6, then come 5 and 2, reversed to 256.
  while (start < mag.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < mag.size(); ++i) {
      const unsigned cur = rem * 256 + mag[i];
      // rem is at most 9, so cur is at most 2559 and the quotient at most 255, which fits the
      // octet.
      mag[i] = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    while (start < mag.size() && mag[start] == 0) ++start;
  }
  // Zero has no octets left after the leading zeros are skipped, so the loop gave no digit.
  if (digits.empty()) digits = "0";
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Shows the contents octets as stored: 128 gives 0080, and a negative number appears in two's
// complement without a sign.
std::string ZEFASNInteger::toHex() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(content_.getLength() * 2);
  for (size_t i = 0; i < content_.getLength(); ++i) {
    s.push_back(kHex[content_.getData()[i] >> 4]);
    s.push_back(kHex[content_.getData()[i] & 0xF]);
  }
  return s;
}

// --- ZEFASNLabelString ----------------------------------------------------

bool ZEFASNLabelString::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNObject::isKindOf(name);
}

void ZEFASNLabelString::encode(ZEFFastBuffer& out) const {
  ZEFDERWriter::appendElement(out, zef_der::kUTF8String, reinterpret_cast<const uint8_t*>(value_.data()),
                              value_.size());
}

void ZEFASNLabelString::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERElement e = readOnly(in, zef_der::kUTF8String);
  value_.assign(reinterpret_cast<const char*>(e.content()), e.contentLength);
}

std::unique_ptr<ZEFASNObject> ZEFASNLabelString::clone() const { return std::make_unique<ZEFASNLabelString>(*this); }

// --- ZEFASNRawObject ------------------------------------------------------

bool ZEFASNRawObject::isKindOf(const ZEFString& name) const {
  return name == "ZEFASNRawObject" || ZEFASNObject::isKindOf(name);
}

void ZEFASNRawObject::encode(ZEFFastBuffer& out) const {
  // Appending nothing would silently leave an element out of the enclosing structure, so an empty
  // object throws.
  if (der_.isEmpty()) ZEF_ASN_THROW(kSource, zef_err::kASNMissing, "empty " + getTypeName().str());
  out.append(der_.getData(), der_.getLength());
}

// --- ZEFASNBitString ------------------------------------------------------

namespace zef_asn {

void checkBitString(ZEFDERReader& in, const ZEFDERElement& e) {
  if (e.contentLength == 0) in.fail(e, "empty BIT STRING");
  const unsigned unused = e.content()[0];
  // With only the count octet present there are no data bits, so none can be unused.
  if (unused > 7 || (e.contentLength == 1 && unused != 0)) in.fail(e, "bad unused-bits count");
  if (unused != 0) {
    const uint8_t last = e.content()[e.contentLength - 1];
    // DER wants the unused bits zero so that a value has one encoding. With 3 unused bits the mask
    // is 7: a last octet A8 passes, A9 does not.
    if ((last & ((1u << unused) - 1)) != 0) in.fail(e, "unused bits not zero");
  }
}

void readAlgorithmIdentifier(ZEFDERReader& in) {
  ZEFDERReader alg = in.readConstructed(zef_der::kSequence);
  alg.readOID();
  // The parameters may be absent or one element of any type; a second element is refused by
  // finish.
  if (!alg.atEnd()) alg.read();  // parameters
  alg.finish();
}

// Expects a reader already inside the outer SEQUENCE and finishes it, so callers need not.
void checkSubjectPublicKeyInfo(ZEFDERReader& spki) {
  readAlgorithmIdentifier(spki);
  ZEFDERElement key = spki.read(zef_der::kBitString);
  checkBitString(spki, key);
  spki.finish();
}

}  // namespace zef_asn

bool ZEFASNBitString::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNBitString::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERElement e = readOnly(in, zef_der::kBitString);
  zef_asn::checkBitString(in, e);
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNBitString::clone() const { return std::make_unique<ZEFASNBitString>(*this); }

unsigned ZEFASNBitString::getUnusedBits() const {
  if (der_.isEmpty()) ZEF_ASN_THROW(kSource, zef_err::kASNMissing, "empty ZEFASNBitString");
  ZEFDERReader in(der_.getData(), der_.getLength());
  // The first contents octet is the unused-bits count. It can be read without a length test
  // because checkBitString refuses a BIT STRING without contents.
  return in.read(zef_der::kBitString).content()[0];
}

ZEFBuffer ZEFASNBitString::getBits() const {
  if (der_.isEmpty()) ZEF_ASN_THROW(kSource, zef_err::kASNMissing, "empty ZEFASNBitString");
  ZEFDERReader in(der_.getData(), der_.getLength());
  ZEFDERElement e = in.read(zef_der::kBitString);
  // Drops the count octet: 03 02 00 FF gives FF, and 03 01 00 gives an empty buffer. Unused bits
  // stay in the last octet as zeros, so getUnusedBits is needed for the exact length in bits.
  return ZEFBuffer(e.content() + 1, e.contentLength - 1);
}
