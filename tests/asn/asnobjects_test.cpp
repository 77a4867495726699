// INTEGER values, X.500 name text and PEM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asntestutil.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"

using namespace asntest;

namespace {

TEST(ASNInteger, ValuesOfTwosComplementContents) {
  const struct {
    const char* content;
    const char* decimal;
    bool fits;
    uint64_t value;
  } cases[] = {
      {"00", "0", true, 0},
      {"7F", "127", true, 127},
      {"80", "-128", false, 0},
      {"FF", "-1", false, 0},
      {"FF 7F", "-129", false, 0},
      {"00 00 05", "5", true, 5},  // non-minimal, as some certificate serials are
      {"00 FF FF FF FF FF FF FF FF", "18446744073709551615", true, UINT64_MAX},
      {"01 00 00 00 00 00 00 00 00", "18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const Bytes content = hex(c.content);
    const ZEFASNInteger i = ZEFASNInteger::fromContent(u8(content), content.size());
    EXPECT_EQ(i.toDecimal(), c.decimal);
    uint64_t v = 0;
    EXPECT_EQ(i.toUInt64(v), c.fits);
    if (c.fits) {
      EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(bytesOf(i.getDER()), tlv(0x02, content));
  }
  EXPECT_EQ(ZEFASNInteger(uint64_t{0xABCDEF}).toHex(), "00ABCDEF");
  EXPECT_EQ(errorOf([] { ZEFASNInteger::fromContent(nullptr, 0); }), zef_err::kDERMalformed);
  const Bytes nonMinimal = hex("02 02 00 05");
  EXPECT_EQ(errorOf([&] { ZEFASNInteger().decode(u8(nonMinimal), nonMinimal.size()); }), zef_err::kDERMalformed);
}

TEST(ASNInteger, RecordIdentifierRange) {
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(ZEFDBUtility::recordIDToASN(0)), 0u);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(ZEFDBUtility::recordIDToASN(4294967295u)), 4294967295u);
  EXPECT_EQ(errorOf([] { ZEFDBUtility::asnToRecordID(ZEFASNInteger(uint64_t{4294967296})); }), zef_err::kASNBadValue);
  const Bytes minusOne = hex("FF");
  EXPECT_EQ(errorOf([&] { ZEFDBUtility::asnToRecordID(ZEFASNInteger::fromContent(u8(minusOne), 1)); }),
            zef_err::kASNBadValue);
}

// AttributeTypeAndValue and RDN builders.
Bytes atv(const char* oidHex, uint8_t tag, const Bytes& value) { return seq(tlv(0x06, hex(oidHex)) + tlv(tag, value)); }
Bytes rdn(const Bytes& atvs) { return tlv(0x31, atvs); }

const char* const kCN = "55 04 03";
const char* const kO = "55 04 0A";
const char* const kC = "55 04 06";
const char* const kEmail = "2A 86 48 86 F7 0D 01 09 01";
const char* const kDC = "09 92 26 89 93 F2 2C 64 01 19";

TEST(ASNX500Name, RFC4514Text) {
  const struct {
    const char* name;
    Bytes der;
    std::string text;
  } cases[] = {
      {"empty name", seq(""), ""},
      {"last RDN first", seq(rdn(atv(kC, 0x13, "DE")) + rdn(atv(kO, 0x0C, "Acme")) + rdn(atv(kCN, 0x0C, "x"))),
       "CN=x,O=Acme,C=DE"},
      {"specials", seq(rdn(atv(kCN, 0x0C, "a,b+c\"d\\e<f>g;h"))), "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h"},
      {"leading space and trailing space", seq(rdn(atv(kCN, 0x0C, " #a "))), "CN=\\ #a\\ "},
      {"leading #", seq(rdn(atv(kCN, 0x0C, "#a"))), "CN=\\#a"},
      {"NUL and control", seq(rdn(atv(kCN, 0x0C, Bytes("a\0b\n", 4)))), "CN=a\\00b\\0A"},
      {"multi-valued RDN", seq(rdn(atv(kCN, 0x0C, "a") + atv(kO, 0x13, "b"))), "CN=a+O=b"},
      {"dotted type", seq(rdn(atv("2A 03 04", 0x0C, "x"))), "1.2.3.4=#0C0178"},
      {"email and DC", seq(rdn(atv(kDC, 0x16, "org")) + rdn(atv(kEmail, 0x16, "a@b.org"))),
       "emailAddress=a@b.org,DC=org"},
      {"BMPString", seq(rdn(atv(kCN, 0x1E, hex("00 E9 20 AC")))), "CN=\xC3\xA9\xE2\x82\xAC"},
      {"BMPString surrogate pair", seq(rdn(atv(kCN, 0x1E, hex("D8 3D DE 00")))), "CN=\xF0\x9F\x98\x80"},
      {"UniversalString", seq(rdn(atv(kCN, 0x1C, hex("00 00 00 41 00 01 F6 00")))), "CN=A\xF0\x9F\x98\x80"},
      {"T61String as Latin-1", seq(rdn(atv(kCN, 0x14, "caf\xE9"))), "CN=caf\xC3\xA9"},
      {"invalid UTF-8 as hex", seq(rdn(atv(kCN, 0x0C, hex("C3 28")))), "CN=#0C02C328"},
      {"overlong UTF-8 as hex", seq(rdn(atv(kCN, 0x0C, hex("C0 AF")))), "CN=#0C02C0AF"},
      {"value not a string", seq(rdn(atv(kCN, 0x02, hex("05")))), "CN=#020105"},
      {"odd BMPString as hex", seq(rdn(atv(kCN, 0x1E, hex("00 41 00")))), "CN=#1E03004100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZEFASNX500Name name;
    ASSERT_EQ(errorOf([&] { name.decode(u8(c.der), c.der.size()); }), 0);
    EXPECT_EQ(name.toString(), c.text);
    EXPECT_EQ(bytesOf(name.getEncoded()), c.der);
  }
}

TEST(ASNX500Name, RefusesMalformedNames) {
  const Bytes bad[] = {
      seq(tlv(0x31, "")),                                                    // empty RDN
      seq(seq(atv(kCN, 0x0C, "x"))),                                         // RDN not a SET
      seq(rdn(seq(tlv(0x06, hex(kCN))))),                                    // no value
      seq(rdn(seq(tlv(0x0C, "x") + tlv(0x0C, "x")))),                        // no type
      seq(rdn(atv(kCN, 0x0C, "x") + hex("05 00"))),                          // junk in the RDN
      seq(rdn(seq(tlv(0x06, hex(kCN)) + tlv(0x0C, "x") + tlv(0x0C, "y")))),  // two values
  };
  for (const Bytes& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    ZEFASNX500Name name;
    EXPECT_EQ(errorOf([&] { name.decode(u8(b), b.size()); }), zef_err::kDERMalformed);
  }
}

TEST(ASNPEM, RoundTripAndBlockSelection) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{47}, size_t{48}, size_t{49}, size_t{200}}) {
    SCOPED_TRACE(n);
    Bytes der;
    for (size_t i = 0; i < n; ++i) der.push_back(static_cast<char>(i * 37 + 11));
    const std::string pem = ZEFASNUtility::encodePEM(bufferOf(der), "X509 CRL");
    for (size_t pos = 0; (pos = pem.find('\n', pos)) != std::string::npos; ++pos) {
      const size_t start = pem.rfind('\n', pos - 1);
      EXPECT_LE(pos - (start == std::string::npos ? 0 : start + 1), 64u);
    }
    const std::vector<ZEFBuffer> blocks = ZEFASNUtility::decodePEM(pem, "X509 CRL");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(bytesOf(blocks[0]), der);
  }

  const std::string text = "junk\n" + ZEFASNUtility::encodePEM(bufferOf("one"), "CERTIFICATE") +
                           ZEFASNUtility::encodePEM(bufferOf("req"), "CERTIFICATE REQUEST") +
                           "-----BEGIN CERTIFICATE-----\r\nd\r\n2\r\n8=\r\n-----END CERTIFICATE-----\r\n";
  const std::vector<ZEFBuffer> certs = ZEFASNUtility::decodePEM(text, "CERTIFICATE");
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(bytesOf(certs[0]), "one");
  EXPECT_EQ(bytesOf(certs[1]), "wo");
  EXPECT_TRUE(ZEFASNUtility::decodePEM(text, "X509 CRL").empty());

  const std::string encrypted =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nAAEC\n"
      "-----END RSA PRIVATE KEY-----\n";
  const std::vector<ZEFBuffer> keys = ZEFASNUtility::decodePEM(encrypted, "RSA PRIVATE KEY");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(bytesOf(keys[0]), hex("00 01 02"));
}

TEST(ASNPEM, RefusesMalformedBase64) {
  const char* const bodies[] = {"QQ=", "@@@@", "QQ==QQ==", "Q===", "QUJD\nRA"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const std::string pem = std::string("-----BEGIN X-----\n") + body + "\n-----END X-----\n";
    EXPECT_EQ(errorOf([&] { ZEFASNUtility::decodePEM(pem, "X"); }), zef_err::kPEM);
  }
  EXPECT_EQ(errorOf([] { ZEFASNUtility::decodePEM("-----BEGIN X-----\nQUJD\n", "X"); }), zef_err::kPEM);
}

}  // namespace
