// The strict DER reader and writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asntestutil.h"
#include "zef/zefasn.h"
#include "zef/zefder.h"
#include "zef/zeferrors.h"

using namespace asntest;

namespace {

// Feeds hand-written DER to the generic checker, the element reader and the time and OID
// converters, and reads back what the writer emits. Malformed inputs run through one loop that
// expects a fixed error code from the checker and some refusal from two decoders, while accepted
// inputs must give 0 from errorOf. The writer tests compare header sizes or exact bytes and then
// read the element again. The helper here wraps an empty string in one SEQUENCE per level, so
// nested(2) is 30 02 30 00, and the depth limit is tried from both sides.
Bytes nested(unsigned levels) {
  Bytes b;
  for (unsigned i = 0; i < levels; ++i) b = seq(b);
  return b;
}

struct BadInput {
  const char* name;
  Bytes der;
  // The exact code applies to checkEncoding only; the two decoders just have to fail.
  long code;
};

// Every case goes through the generic checker and through a record and a
// certificate decoder, which must refuse it the same way and unchanged.
TEST(DERReader, RefusesMalformedInput) {
  // Each input breaks one rule and keeps the rest valid where it can: 04 82 00 81 is followed by
  // all 129 content bytes, so only the leading zero in the length is wrong. The last two rows also
  // carry no contents, yet must report kDERTooLarge. So the size check has to run before the check
  // for missing bytes.
  const std::vector<BadInput> cases = {
      {"empty input", "", zef_err::kDERMalformed},
      {"identifier only", hex("30"), zef_err::kDERMalformed},
      {"truncated contents", hex("30 03 02 01"), zef_err::kDERMalformed},
      {"length beyond input", hex("04 05 00 00"), zef_err::kDERMalformed},
      {"long length truncated", hex("04 82 01"), zef_err::kDERMalformed},
      {"indefinite length", hex("30 80 02 01 00 00 00"), zef_err::kDERMalformed},
      {"long form below 128", hex("04 81 01 00"), zef_err::kDERMalformed},
      {"leading zero length octet", hex("04 82 00 81") + Bytes(0x81, 'x'), zef_err::kDERMalformed},
      {"reserved length octet", hex("04 FF"), zef_err::kDERMalformed},
      {"non-minimal positive INTEGER", hex("02 02 00 01"), zef_err::kDERMalformed},
      {"non-minimal negative INTEGER", hex("02 02 FF 80"), zef_err::kDERMalformed},
      {"empty INTEGER", hex("02 00"), zef_err::kDERMalformed},
      {"trailing byte", hex("05 00 00"), zef_err::kDERMalformed},
      {"trailing byte inside", hex("30 03 05 00 00"), zef_err::kDERMalformed},
      {"high tag below 31", hex("9F 05 00"), zef_err::kDERMalformed},
      {"high tag with leading 0x80", hex("9F 80 20 00"), zef_err::kDERMalformed},
      {"high tag unterminated", hex("9F 81"), zef_err::kDERMalformed},
      {"constructed INTEGER", hex("22 03 02 01 00"), zef_err::kDERMalformed},
      {"primitive SEQUENCE", hex("10 00"), zef_err::kDERMalformed},
      {"end-of-contents", hex("00 00"), zef_err::kDERMalformed},
      {"OID ends mid-arc", hex("06 01 81"), zef_err::kDERMalformed},
      {"OID non-minimal arc", hex("06 02 80 01"), zef_err::kDERMalformed},
      {"BIT STRING unused bits 8", hex("03 02 08 00"), zef_err::kDERMalformed},
      {"BOOLEAN not 00/FF", hex("01 01 01"), zef_err::kDERMalformed},
      {"too deep", nested(kZEFDERMaxDepth + 1), zef_err::kDERTooDeep},
      {"element over the size cap", hex("04 84 7F FF FF FF"), zef_err::kDERTooLarge},
      {"length of five octets", hex("04 85 01 00 00 00 00"), zef_err::kDERTooLarge},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { zef_der::checkEncoding(u8(c.der), c.der.size()); }), c.code);

    // Decoders refuse at least as much; the object keeps its old content.
    ZEFASNCRLRecord record;
    // The label is set before the failing decode, so a decoder that stored fields as it went, or
    // cleared the record first, would lose "kept".
    record.setLabel(ZEFASNLabelString("kept"));
    EXPECT_NE(errorOf([&] { ZEFASNUtility::setDEREncoding(record, u8(c.der), c.der.size()); }), 0);
    EXPECT_EQ(record.getLabel().getValue(), ZEFString("kept"));
    ZEFASNCertificate cert;
    EXPECT_NE(errorOf([&] { cert.decode(u8(c.der), c.der.size()); }), 0);
    // The certificate starts out empty, so a refused decode must not leave a partly filled one
    // behind.
    EXPECT_TRUE(cert.isEmpty());
  }
}

TEST(DERReader, AcceptsWellFormedInput) {
  // These are the nearest valid neighbours of the refused forms: 128 needs the leading 00 that 1
  // must not have, and 04 81 80 is the shortest content, 128 bytes, that may use a long length. BF
  // 81 00 is a constructed [128] around INTEGER 0.
  const std::vector<Bytes> cases = {
      hex("30 00"),
      hex("02 01 80"),     // -128
      hex("02 02 00 80"),  // 128
      hex("9F 1F 00"),     // [31], the first high tag number
      hex("BF 81 00 03 02 01 00"),
      hex("04 81 80") + Bytes(0x80, 'x'),
      nested(kZEFDERMaxDepth),
  };
  for (const Bytes& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(errorOf([&] { zef_der::checkEncoding(u8(c), c.size()); }), 0);
  }
}

TEST(DERReader, ReportsTheOffsetOfTheBadElement) {
  // The outer header takes offsets 0 and 1 and the NULL 2 and 3, so the non-minimal INTEGER starts
  // at 4. The offset counts from the start of the whole input, not from the contents of the
  // SEQUENCE, where it would be 2.
  const Bytes der = hex("30 06 05 00 02 02 00 01");
  try {
    zef_der::checkEncoding(u8(der), der.size());
    // Reached only if nothing was thrown; FAIL records the failure and leaves the test.
    FAIL() << "accepted";
  } catch (const ZEFException& e) {
    EXPECT_EQ(e.getError(), zef_err::kDERMalformed);
    EXPECT_NE(e.getMessage().find("offset 4"), std::string::npos) << e.getMessage();
  }
}

TEST(DERReader, ReadsHighTagNumbers) {
  // 9F announces a context-specific tag in the high form, and 81 00 gives 1 * 128 + 0 = 128. With
  // one length octet the header is four bytes, and 07 is the content.
  const Bytes der = hex("9F 81 00 01 07");
  ZEFDERReader in(u8(der), der.size());
  const ZEFDERElement e = in.read();
  EXPECT_EQ(e.tagClass, ZEFDERClass::ContextSpecific);
  EXPECT_EQ(e.tagNumber, 128u);
  EXPECT_EQ(e.headerLength, 4u);
  // The first octet alone must not count as a match, since each primitive context-specific tag
  // from 31 up starts with 9F.
  EXPECT_FALSE(e.is(0x9F));
  EXPECT_TRUE(in.atEnd());
}

TEST(DERWriter, LengthsRoundTripThroughTheReader) {
  // The sizes lie around the points where the length field grows: 127 is 7F, 128 is 81 80, 256 is
  // 82 01 00 and 65536 is 83 01 00 00.
  for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{65536}}) {
    SCOPED_TRACE(n);
    ZEFFastBuffer out;
    const Bytes content(n, 'a');
    ZEFDERWriter::appendElement(out, zef_der::kOctetString, u8(content), n);
    ZEFDERReader in(out.getData(), out.getLength());
    const ZEFDERElement e = in.read(zef_der::kOctetString);
    EXPECT_EQ(e.contentLength, n);
    // One identifier octet plus the length field: one octet below 128, then a count octet followed
    // by one, two or three length octets.
    EXPECT_EQ(e.headerLength, n < 128 ? 2u : (n < 256 ? 3u : (n < 65536 ? 4u : 5u)));
    EXPECT_TRUE(in.atEnd());
  }
}

TEST(DERWriter, UnsignedIntegersAreMinimal) {
  // A value whose top bit is set needs a 00 in front or it would read as negative: 127 fits in 7F,
  // but 128 becomes 00 80. UINT64_MAX therefore takes nine content octets.
  const struct {
    uint64_t value;
    const char* der;
  } cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {256, "02 02 01 00"},
      {4294967295u, "02 05 00 FF FF FF FF"},
      {UINT64_MAX, "02 09 00 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ZEFFastBuffer out;
    ZEFDERWriter::appendUnsigned(out, c.value);
    // Comparing bytes before reading back catches a writer and a reader that agree on the same
    // wrong form.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(out.getData()), out.getLength()), hex(c.der));
    ZEFDERReader in(out.getData(), out.getLength());
    EXPECT_EQ(in.readUnsigned(UINT64_MAX), c.value);
  }
}

TEST(DERTime, ConvertsUTCAndGeneralizedTime) {
  const struct {
    // The parser gets the bare text without its tag, so the caller has to say which of the two
    // forms it is.
    bool generalized;
    const char* text;
    bool ok;
    // Seconds since 1970 in UTC. The table includes a negative value, one just past the signed
    // 32-bit range, and a fraction of .5 that is dropped, not rounded up.
    int64_t seconds;
  } cases[] = {
      {false, "700101000000Z", true, 0},
      {false, "491231235959Z", true, 2524607999},  // 2049: two-digit years below 50 are 20xx
      {false, "500101000000Z", true, -631152000},  // 1950
      {false, "240229120000Z", true, 1709208000},  // leap day
      {true, "20380119031408Z", true, 2147483648},
      {true, "19991231235959.5Z", true, 946684799},
      {true, "99991231235959Z", true, 253402300799},
      {false, "230230000000Z", false, 0},      // 30 February
      {false, "2301010000Z", false, 0},        // no seconds
      {false, "230101000000+0100", false, 0},  // offsets are not DER
      {true, "20230101000000.50Z", false, 0},  // trailing zero in the fraction
      {true, "20230101000000.Z", false, 0},
      {true, "20231301000000Z", false, 0},
      {true, "2023010124000 Z", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted row expects -1, so a parser that returned true without storing a result would be
    // noticed.
    int64_t seconds = -1;
    const std::string t = c.text;
    EXPECT_EQ(zef_der::parseTime(c.generalized, u8(t), t.size(), seconds), c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(DEROID, DottedForm) {
  std::string dotted;
  // 2A is 42 = 1 * 40 + 2, which gives the arcs 1.2. 86 48 is 6 * 128 + 72 = 840, and 86 F7 0D is
  // 113549.
  const Bytes rsa = hex("2A 86 48 86 F7 0D 01 01 01");
  ASSERT_TRUE(zef_der::oidToString(u8(rsa), rsa.size(), dotted));
  EXPECT_EQ(dotted, "1.2.840.113549.1.1.1");
  // 88 37 is 8 * 128 + 55 = 1079. From 80 upwards the first arc is 2 and the second is the value
  // less 80, here 999.
  const Bytes joint = hex("88 37 03");  // 2.999.3: a first arc above 79
  // The same string is passed again, so the result must replace the earlier text and not be
  // appended to it.
  ASSERT_TRUE(zef_der::oidToString(u8(joint), joint.size(), dotted));
  EXPECT_EQ(dotted, "2.999.3");
}

}  // namespace
