// DER conversions, PEM, and what the database storages need of the objects.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "asnsupport.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"

namespace {

// Converts between objects, DER bytes and PEM text, and gives the database storages checked access
// to generic objects. PEM reading finds the blocks of one label, drops header lines and hands the
// body to decodeBase64; PEM writing produces the same layout without headers. The database helpers
// funnel their casts through one template, which throws on a wrong type, and convert record IDs
// and labels to plain values. Nothing is kept between calls, and errors are reported by throwing.
const char kSource[] = "./toolkit/src/asn/zefasnutility";

// Both tests must succeed: the class name has to match and dynamic_cast has to agree, otherwise
// the call throws. The result refers to o itself, so it is valid only as long as o lives.
template <class T>
const T& downcast(const ZEFASNObject& o) {
  if (o.isKindOf(T::getClassName())) {
    if (const T* t = dynamic_cast<const T*>(&o)) return *t;
  }
  ZEF_ASN_THROW(kSource, zef_err::kASNWrongType,
                o.getTypeName().str() + " where " + T::getClassName().str() + " is expected");
}

// The cast matters because isalnum is undefined for negative values, which a plain char above 0x7F
// can be. '=' is left out, since the decoder has to check its position separately.
bool isBase64Char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/'; }

// Decodes a PEM body: base64 in lines, padding only at the end.
ZEFBuffer decodeBase64(const std::string& body) {
  std::string b64;
  b64.reserve(body.size());
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!isBase64Char(c) && c != '=') ZEF_ASN_THROW(kSource, zef_err::kPEM, "PEM: bad base64 character");
    b64.push_back(c);
  }
  // Counted after white space is gone, so line breaks may fall anywhere, even inside a group of
  // four.
  if (b64.size() % 4 != 0) ZEF_ASN_THROW(kSource, zef_err::kPEM, "PEM: base64 length not a multiple of 4");
  size_t padding = 0;
  const size_t firstPad = b64.find('=');
  if (firstPad != std::string::npos) {
    // Everything from the first '=' to the end counts as padding. "TQ==" gives 4 - 2 = 2; in
    // "TQ=A" the count is also 2, but the search for another character finds the 'A' and the text
    // is refused.
    padding = b64.size() - firstPad;
    if (padding > 2 || b64.find_first_not_of('=', firstPad) != std::string::npos) {
      ZEF_ASN_THROW(kSource, zef_err::kPEM, "PEM: misplaced base64 padding");
    }
  }
  // EVP_DecodeBlock takes its length as an int, so this check must come before the cast.
  if (b64.size() > static_cast<size_t>(INT_MAX)) ZEF_ASN_THROW(kSource, zef_err::kPEM, "PEM: block too large");
  ZEFBuffer out(b64.size() / 4 * 3);
  // An empty body is a valid, empty block and needs no call to OpenSSL.
  if (b64.empty()) return out;
  const int n =
      EVP_DecodeBlock(out.getData(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so success means exactly three bytes per
  // group. "TQ==" yields 3 bytes, and the resize below cuts 2 of them, leaving the single byte
  // 0x4D.
  if (n < 0 || static_cast<size_t>(n) != out.getLength()) ZEF_ASN_THROW(kSource, zef_err::kPEM, "PEM: bad base64");
  out.resize(out.getLength() - padding);
  return out;
}

}  // namespace

// --- ZEFASNUtility --------------------------------------------------------

ZEFBuffer ZEFASNUtility::getDEREncoding(const ZEFASNObject& object) { return object.getDER(); }

void ZEFASNUtility::setDEREncoding(ZEFASNObject& target, const ZEFBuffer& der) {
  target.decode(der.getData(), der.getLength());
}

void ZEFASNUtility::setDEREncoding(ZEFASNObject& target, const uint8_t* der, size_t length) {
  target.decode(der, length);
}

ZEFASNIssuerAndSerialNumber ZEFASNUtility::getIssuerAndSerialNumber(const ZEFASNCertificate& cert) {
  return zef_asn::issuerAndSerialNumberOf(cert.getEncoded());
}

// Returns one buffer per block in text order and ignores text outside the blocks; no matching
// block gives an empty vector. The closing dashes belong to the search string, so the label
// CERTIFICATE does not match a CERTIFICATE REQUEST block.
std::vector<ZEFBuffer> ZEFASNUtility::decodePEM(const std::string& text, const char* label) {
  if (label == nullptr) ZEF_ASN_THROW(kSource, zef_err::kToolkitArgument, "PEM: no label");
  const std::string begin = std::string("-----BEGIN ") + label + "-----";
  const std::string end = std::string("-----END ") + label + "-----";
  std::vector<ZEFBuffer> blocks;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(begin, pos);
    if (b == std::string::npos) break;
    const size_t bodyStart = b + begin.size();
    const size_t e = text.find(end, bodyStart);
    // One unfinished or malformed block makes the whole call fail, and blocks already decoded are
    // not returned.
    if (e == std::string::npos) ZEF_ASN_THROW(kSource, zef_err::kPEM, std::string("PEM: no END line for ") + label);
    std::string body = text.substr(bodyStart, e - bodyStart);
    // Header lines ("Proc-Type: ...") end with an empty line before the base64.
    if (body.find(':') != std::string::npos) {
      // A colon is no base64 character, so finding one means there are header lines. The blank
      // line is looked for with both kinds of line ending.
      const size_t blank = body.find("\n\n");
      const size_t blankCR = body.find("\r\n\r\n");
      // The earlier blank line wins, and cut points just behind it: 2 characters for LF, 4 for
      // CRLF. A kind that was not found counts as the end of the body.
      const size_t cut = std::min(blank == std::string::npos ? body.size() : blank + 2,
                                  blankCR == std::string::npos ? body.size() : blankCR + 4);
      // True when there is no blank line at all, and also when nothing follows it.
      if (cut >= body.size()) ZEF_ASN_THROW(kSource, zef_err::kPEM, "PEM: malformed header lines");
      body.erase(0, cut);
    }
    blocks.push_back(decodeBase64(body));
    pos = e + end.size();
  }
  return blocks;
}

std::string ZEFASNUtility::encodePEM(const ZEFBuffer& der, const char* label) {
  if (label == nullptr) ZEF_ASN_THROW(kSource, zef_err::kToolkitArgument, "PEM: no label");
  std::string out = std::string("-----BEGIN ") + label + "-----\n";
  // 48 input bytes make one 64-character line.
  for (size_t off = 0; off < der.getLength(); off += 48) {
    // Since 48 is a multiple of 3, only the last line can carry padding. For 50 bytes the first
    // line has 64 characters and the second encodes 2 bytes as 4 characters, one of them '='.
    // Empty input gives just the BEGIN and END lines.
    const size_t n = std::min<size_t>(48, der.getLength() - off);
    // One byte more than the 64 characters, for the NUL that EVP_EncodeBlock writes; the returned
    // length does not count it.
    unsigned char line[65];
    const int len = EVP_EncodeBlock(line, der.getData() + off, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(len));
    out.push_back('\n');
  }
  out += std::string("-----END ") + label + "-----\n";
  return out;
}

// --- ZEFDBUtility ---------------------------------------------------------

const ZEFASNInteger& ZEFDBUtility::downcastInteger(const ZEFASNObject& o) { return downcast<ZEFASNInteger>(o); }

const ZEFASNLabelString& ZEFDBUtility::downcastLabelString(const ZEFASNObject& o) {
  return downcast<ZEFASNLabelString>(o);
}

const ZEFASNBitString& ZEFDBUtility::downcastBitString(const ZEFASNObject& o) { return downcast<ZEFASNBitString>(o); }

const ZEFASNTBSCertificate& ZEFDBUtility::downcastTBSCertificate(const ZEFASNObject& o) {
  return downcast<ZEFASNTBSCertificate>(o);
}

const ZEFASNIssuerAndSerialNumber& ZEFDBUtility::downcastIssuerAndSerialNumber(const ZEFASNObject& o) {
  return downcast<ZEFASNIssuerAndSerialNumber>(o);
}

const ZEFASNX500Name& ZEFDBUtility::downcastX500name(const ZEFASNObject& o) { return downcast<ZEFASNX500Name>(o); }

const ZEFASNSubjectPublicKeyInfo& ZEFDBUtility::downcastSubjectPublicKeyInfo(const ZEFASNObject& o) {
  return downcast<ZEFASNSubjectPublicKeyInfo>(o);
}

const ZEFASNTBSCertList& ZEFDBUtility::downcastTBSCertList(const ZEFASNObject& o) {
  return downcast<ZEFASNTBSCertList>(o);
}

// Inverse of recordIDToASN. Throws for a value that toUInt64 refuses or that needs more than 32
// bits, instead of cutting it to a different, possibly existing ID.
uint32_t ZEFDBUtility::asnToRecordID(const ZEFASNInteger& i) {
  uint64_t v = 0;
  if (!i.toUInt64(v) || v > 0xFFFFFFFFu) {
    // Decimal text of a long integer costs quadratic time: name short ones only.
    const size_t n = i.getContent().getLength();
    // A value of 17 bytes is reported as "recordID of 17 bytes outside ...", without its digits.
    const std::string value = n <= 16 ? i.toDecimal() : "of " + std::to_string(n) + " bytes";
    ZEF_ASN_THROW(kSource, zef_err::kASNBadValue, "recordID " + value + " outside 0..4294967295");
  }
  return static_cast<uint32_t>(v);
}

ZEFASNInteger ZEFDBUtility::recordIDToASN(uint32_t id) { return ZEFASNInteger(id); }

// Takes the characters of the label, not its DER element, so no tag or length octets get into the
// buffer.
ZEFBuffer ZEFDBUtility::asnToLabelBuffer(const ZEFASNLabelString& label) {
  return ZEFBuffer(label.getValue().data(), label.getValue().size());
}

ZEFBuffer ZEFDBUtility::getSHA1Digest(const ZEFASNObject& o, const ZEFAlgorithmFactory& factory) {
  std::unique_ptr<ZEFDigest> sha1 = factory.makeSHA1();
  if (!sha1) ZEF_ASN_THROW(kSource, zef_err::kCrypto, "no SHA-1 digest from the algorithm factory");
  // Objects that are their exact DER bytes are hashed in place.
  const auto* raw = dynamic_cast<const ZEFASNRawObject*>(&o);
  // An empty raw object has no stored bytes to hash, so it takes the other branch and getDER
  // decides what happens.
  if (raw != nullptr && !raw->isEmpty()) {
    sha1->update(raw->getEncoded());
  } else {
    sha1->update(o.getDER());
  }
  return sha1->finish();
}
