// X.500 names: structure check and RFC 4514 text.
#include <cstring>
#include <string>
#include <vector>

#include "asnsupport.h"
#include "zef/zefasn.h"

namespace {

// Checks the structure of X.500 names and writes them as RFC 4514 text. decode runs checkName over
// the whole name and only then stores the DER bytes, which remain the single representation.
// toString parses those bytes again on each call, turns the values of known attribute types into
// Unicode code points, and escapes them into UTF-8. Values of unknown types, or ones that do not
// decode as strings, are written as hex of their DER. The table below decides which types count as
// known, so adding a row changes both the type name and the form of the value in the output.
struct ShortName {
  const char* oid;
  const char* name;
};

// The attribute types written by name; others are written as dotted OIDs.
const ShortName kShortNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "serialNumber"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "street"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "title"},
    {"2.5.4.13", "description"},
    {"2.5.4.15", "businessCategory"},
    {"2.5.4.17", "postalCode"},
    {"2.5.4.41", "name"},
    {"2.5.4.42", "GN"},
    {"2.5.4.43", "initials"},
    {"2.5.4.44", "generationQualifier"},
    {"2.5.4.46", "dnQualifier"},
    {"2.5.4.65", "pseudonym"},
    {"2.5.4.97", "organizationIdentifier"},
    {"0.9.2342.19200300.100.1.1", "UID"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
    {"1.3.6.1.4.1.311.60.2.1.1", "jurisdictionL"},
    {"1.3.6.1.4.1.311.60.2.1.2", "jurisdictionST"},
    {"1.3.6.1.4.1.311.60.2.1.3", "jurisdictionC"},
};

// Compares the complete dotted text. A null result is not an error; it tells toString to use the
// dotted OID and the hex form.
const char* shortName(const std::string& oid) {
  for (const ShortName& s : kShortNames) {
    if (oid == s.oid) return s.name;
  }
  return nullptr;
}

// Expects a code point that validScalar accepts; it does no checking itself. For example 0x20AC
// falls into the three-byte case and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Surrogates, D800 to DFFF, are halves of UTF-16 pairs and not characters, so they must not reach
// the UTF-8 output.
bool validScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes well-formed UTF-8 (shortest forms, no surrogates) into code points.
bool decodeUTF8(const uint8_t* p, size_t n, std::vector<uint32_t>& out) {
  // On failure out may already hold the code points read so far, so a caller must not use it after
  // a false result.
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t extra;
    uint32_t cp;
    uint32_t min;
    if (b < 0x80) {
      extra = 0, cp = b, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07u, min = 0x10000;
    } else {
      // Reached for a continuation byte (80 to BF) in the place of a lead byte, and for F8 and
      // above.
      return false;
    }
    // i is below n here, so the subtraction cannot wrap, and the loop below stays inside the
    // value.
    if (extra > n - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    // min is the smallest code point that needs this many bytes. C0 80 decodes to 0, which is
    // below 0x80, and is refused as an overlong form.
    if (cp < min || !validScalar(cp)) return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// The code points of a directory string value; false for a value that is
// not a string or does not decode.
bool valueCodePoints(const ZEFDERElement& v, std::vector<uint32_t>& out) {
  // The tag alone selects the decoder. As with decodeUTF8, a false result can leave some code
  // points in out.
  const uint8_t* c = v.content();
  const size_t n = v.contentLength;
  if (v.is(zef_der::kUTF8String)) return decodeUTF8(c, n, out);
  if (v.is(zef_der::kPrintableString) || v.is(zef_der::kIA5String) || v.is(zef_der::kVisibleString) ||
      v.is(zef_der::kNumericString) || v.is(zef_der::kT61String)) {
    // Single-octet strings; octets above 0x7F (seen in T61 strings) read as Latin-1.
    for (size_t i = 0; i < n; ++i) out.push_back(c[i]);
    return true;
  }
  if (v.is(zef_der::kBMPString)) {
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
      // Two octets, high one first, form a UTF-16 unit.
      uint32_t u = (static_cast<uint32_t>(c[i]) << 8) | c[i + 1];
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A surrogate pair, as some encoders write.
        if (i + 3 >= n) return false;
        // The low half must follow directly. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        const uint32_t lo = (static_cast<uint32_t>(c[i + 2]) << 8) | c[i + 3];
        if (lo < 0xDC00 || lo > 0xDFFF) return false;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        // Steps over the low half; the loop header adds the 2 for the high half.
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        // A low half without a high half before it has no meaning, so the value counts as
        // undecodable.
        return false;
      }
      out.push_back(u);
    }
    return true;
  }
  if (v.is(zef_der::kUniversalString)) {
    if (n % 4 != 0) return false;
    for (size_t i = 0; i < n; i += 4) {
      const uint32_t u = (static_cast<uint32_t>(c[i]) << 24) | (static_cast<uint32_t>(c[i + 1]) << 16) |
                         (static_cast<uint32_t>(c[i + 2]) << 8) | c[i + 3];
      // Four octets can hold numbers far beyond Unicode, which appendUTF8 could not represent.
      if (!validScalar(u)) return false;
      out.push_back(u);
    }
    return true;
  }
  return false;
}

void appendHexByte(std::string& out, uint8_t b) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// RFC 4514 section 2.4: the special characters, a leading space or '#', a
// trailing space and NUL are escaped; other control characters as \XX too.
void appendEscaped(std::string& out, const std::vector<uint32_t>& cps) {
  for (size_t i = 0; i < cps.size(); ++i) {
    const uint32_t cp = cps[i];
    const bool special = cp == '"' || cp == '+' || cp == ',' || cp == ';' || cp == '<' || cp == '>' || cp == '\\';
    const bool edge = (i == 0 && (cp == ' ' || cp == '#')) || (i + 1 == cps.size() && cp == ' ');
    if (special || edge) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F) {
      // Written as a backslash and two hex digits, so a line feed becomes \0A and the text stays
      // on one line.
      out.push_back('\\');
      appendHexByte(out, static_cast<uint8_t>(cp));
    } else {
      appendUTF8(out, cp);
    }
  }
}

}  // namespace

namespace zef_asn {

// Expects a reader that is already inside the name's outer SEQUENCE and consumes it to the end. A
// name without any RDN passes, but an RDN without an attribute does not.
void checkName(ZEFDERReader& name) {
  while (!name.atEnd()) {
    ZEFDERReader rdn = name.readConstructed(zef_der::kSet);
    if (rdn.atEnd()) rdn.fail("empty relative distinguished name");
    while (!rdn.atEnd()) {
      ZEFDERReader atv = rdn.readConstructed(zef_der::kSequence);
      atv.readOID();
      atv.read();  // the value
      // An attribute is exactly a type and a value; a third element is an error.
      atv.finish();
    }
  }
}

}  // namespace zef_asn

bool ZEFASNX500Name::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNX500Name::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader name = in.readConstructed(zef_der::kSequence);
  // Refuses bytes after the name. Without this they would be stored in der_ along with it.
  in.finish();
  zef_asn::checkName(name);
  // Stored last and with its header, so a failed decode keeps the previous name and toString can
  // start from the outer SEQUENCE.
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNX500Name::clone() const { return std::make_unique<ZEFASNX500Name>(*this); }

std::string ZEFASNX500Name::toString() const {
  // An object with no name gives the same empty text as a name without RDNs.
  if (der_.isEmpty()) return std::string();
  ZEFDERReader in(der_.getData(), der_.getLength());
  ZEFDERReader name = in.readConstructed(zef_der::kSequence);
  std::vector<std::string> rdns;
  while (!name.atEnd()) {
    ZEFDERReader rdn = name.readConstructed(zef_der::kSet);
    std::string text;
    while (!rdn.atEnd()) {
      ZEFDERReader atv = rdn.readConstructed(zef_der::kSequence);
      const std::string oid = atv.readOID();
      const ZEFDERElement value = atv.read();
      // Joins the attributes of a multi-valued RDN, as in CN=a+OU=b. text is empty only before the
      // first attribute, since each one adds at least its '='.
      if (!text.empty()) text.push_back('+');
      const char* type = shortName(oid);
      text += type != nullptr ? type : oid;
      text.push_back('=');
      std::vector<uint32_t> cps;
      // valueCodePoints is not even tried for an unknown type, so such a value is written in hex
      // although it may be a readable string.
      if (type != nullptr && valueCodePoints(value, cps)) {
        appendEscaped(text, cps);
      } else {
        // A dotted type or a value that is no string: '#' and the value's DER in hex.
        text.push_back('#');
        // size() covers the header too. Type 1.2.3 with the UTF8String "A" becomes 1.2.3=#0C0141.
        for (size_t i = 0; i < value.size(); ++i) appendHexByte(text, value.data[i]);
      }
    }
    rdns.push_back(text);
  }
  // RFC 4514 writes the last RDN of the sequence first.
  std::string out;
  // Testing before the decrement lets the unsigned index run down to 0 without wrapping. A
  // sequence of C=DE, O=X comes out as O=X,C=DE, with no comma after the last part written.
  for (size_t i = rdns.size(); i-- > 0;) {
    out += rdns[i];
    if (i != 0) out.push_back(',');
  }
  return out;
}
