// The record slots of the three tables, made from real certificates, a
// request and a CRL (openssl command), checked byte for byte against the
// slot layout, with every digest computed again by libcrypto directly.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filedbbuffer.h"
#include "filedbcrlrecordfields.h"
#include "filedbkeypairrecordfields.h"
#include "filedbkeyrecordfields.h"
#include "testsupport.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"
#include "zef/zefexception.h"
#include "zef/zefpassword.h"

namespace {

using Bytes = std::string;

// Shifting makes the result big-endian on any host: 0x01020304 becomes the bytes 01 02 03 04.
Bytes be32(uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  return Bytes(b, 4);
}
Bytes bytesOf(const ZEFBuffer& b) { return Bytes(reinterpret_cast<const char*>(b.getData()), b.getLength()); }
ZEFBuffer bufferOf(const Bytes& b) { return ZEFBuffer(b.data(), b.size()); }

// The digest length comes from libcrypto, 20 bytes for SHA-1. That is the 20 written as length
// prefix in the expected layouts below.
Bytes sha1(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr), 1);
  return Bytes(reinterpret_cast<char*>(md), n);
}

// The DER that an i2d function writes for an object.
template <class T, class F>
Bytes der(T* object, F i2d) {
  // A null output pointer makes the i2d function allocate the buffer itself, which is why it must
  // be released with OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d(object, &out);
  EXPECT_GT(n, 0);
  // A failed encoding returns zero or less. It is turned into an empty string here, since a
  // negative length cast to size_t would be huge.
  Bytes result(reinterpret_cast<char*>(out), n > 0 ? size_t(n) : 0);
  OPENSSL_free(out);
  return result;
}

// What the digests of a slot must be, computed with libcrypto alone.
struct CertDigests {
  Bytes signature, tbs, subject, publicKey, issuerSerial;
};
CertDigests certDigests(const Bytes& certDER) {
  // d2i_X509 moves this pointer past what it has read, so it is given a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certDER.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(certDER.size())), X509_free);
  EXPECT_NE(x, nullptr);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x.get());
  CertDigests d;
  // The digest covers the whole DER BIT STRING, with tag, length and the octet counting unused
  // bits, not just the raw signature bytes. The signature pointer is borrowed from the certificate
  // and must not be freed.
  d.signature = sha1(der(sig, i2d_ASN1_BIT_STRING));
  // The part to be signed is encoded afresh from the parsed structure rather than taken from
  // cached bytes.
  d.tbs = sha1(der(x.get(), [](X509* c, unsigned char** out) { return i2d_re_X509_tbs(c, out); }));
  d.subject = sha1(der(X509_get_subject_name(x.get()), i2d_X509_NAME));
  // The whole SubjectPublicKeyInfo is digested, so the algorithm identifier counts as well as the
  // key bits.
  d.publicKey = sha1(der(X509_get_X509_PUBKEY(x.get()), i2d_X509_PUBKEY));
  std::unique_ptr<PKCS7_ISSUER_AND_SERIAL, decltype(&PKCS7_ISSUER_AND_SERIAL_free)> ias(PKCS7_ISSUER_AND_SERIAL_new(),
                                                                                        PKCS7_ISSUER_AND_SERIAL_free);
  // X509_NAME_set stores a copy and frees the name that was there, so the certificate keeps its
  // own issuer.
  X509_NAME_set(&ias->issuer, X509_get_issuer_name(x.get()));
  // The new structure already holds an empty serial number, which would leak if the pointer were
  // simply overwritten.
  ASN1_INTEGER_free(ias->serial);
  // The serial number is duplicated because both the structure and the certificate free their own;
  // sharing one would free it twice.
  ias->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(x.get()));
  d.issuerSerial = sha1(der(ias.get(), i2d_PKCS7_ISSUER_AND_SERIAL));
  return d;
}

struct CRLDigests {
  Bytes signature, tbs, issuer;
};
CRLDigests crlDigests(const Bytes& crlDER) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(crlDER.data());
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> c(d2i_X509_CRL(nullptr, &p, long(crlDER.size())), X509_CRL_free);
  EXPECT_NE(c, nullptr);
  const ASN1_BIT_STRING* sig = nullptr;
  // The CRL comes first in this call, whereas X509_get0_signature takes its object last.
  X509_CRL_get0_signature(c.get(), &sig, nullptr);
  CRLDigests d;
  d.signature = sha1(der(sig, i2d_ASN1_BIT_STRING));
  d.tbs = sha1(der(c.get(), [](X509_CRL* l, unsigned char** out) { return i2d_re_X509_CRL_tbs(l, out); }));
  d.issuer = sha1(der(X509_CRL_get_issuer(c.get()), i2d_X509_NAME));
  return d;
}

// This digests the same structure as the publicKey digest of a certificate, so a request and a
// certificate for the same key give equal values.
Bytes requestPublicKeyDigest(const Bytes& reqDER) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(reqDER.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> r(d2i_X509_REQ(nullptr, &p, long(reqDER.size())), X509_REQ_free);
  EXPECT_NE(r, nullptr);
  return sha1(der(X509_REQ_get_X509_PUBKEY(r.get()), i2d_X509_PUBKEY));
}

// One row of a slot layout: the bytes expected at an offset.
struct Row {
  uint64_t offset;
  Bytes bytes;
};

// Checks every row, that the rows tile [0, end) and that the rest of the
// buffer's capacity is zero bytes.
void expectLayout(const FileDBBuffer& buffer, const std::vector<Row>& rows, uint64_t end) {
  const Bytes slot(reinterpret_cast<const char*>(buffer.getData()), buffer.getLength());
  uint64_t expectedOffset = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "offset " << r.offset);
    // Rows must be listed in order without gap or overlap. If a row's size is wrong, the next
    // row's offset no longer matches, which points to the place of the mistake.
    EXPECT_EQ(r.offset, expectedOffset);
    // This stops the check before substr, which throws if the offset lies beyond the string.
    ASSERT_LE(r.offset + r.bytes.size(), slot.size());
    EXPECT_EQ(slot.substr(r.offset, r.bytes.size()), r.bytes);
    expectedOffset = r.offset + r.bytes.size();
  }
  EXPECT_EQ(expectedOffset, end);
  // When the fields fill the buffer to its end there is nothing to search, and the result is npos
  // as well.
  EXPECT_EQ(slot.find_first_not_of('\0', end), Bytes::npos) << "tail after the fields is not zero";
}

// A buffer holding slot bytes as read from a file: the end mark at capacity.
void loadSlot(FileDBBuffer& buffer, const Bytes& slot) {
  // A slot is loaded at full capacity, just as the buffer was made. On a mismatch this returns
  // from the helper only; the calling test goes on with the failure recorded.
  ASSERT_EQ(slot.size(), buffer.getLength());
  buffer.reset();
  buffer.put(reinterpret_cast<const uint8_t*>(slot.data()), slot.size());
}

Bytes slotBytes(const FileDBBuffer& buffer) {
  return Bytes(reinterpret_cast<const char*>(buffer.getData()), buffer.getLength());
}

// These overloads compare field by field, so a failure names the field that differs. A field added
// to a record type must be added here too, or a round trip that loses it would still pass.
void expectSame(const FileDBKeyRecordFields& a, const FileDBKeyRecordFields& b) {
  EXPECT_EQ(a.recordFlag, b.recordFlag);
  EXPECT_EQ(a.recordID, b.recordID);
  EXPECT_EQ(a.encoding, b.encoding);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.issuerRecordID, b.issuerRecordID);
  EXPECT_EQ(a.signatureHash, b.signatureHash);
  EXPECT_EQ(a.unsignedCertHash, b.unsignedCertHash);
  EXPECT_EQ(a.subjectNameHash, b.subjectNameHash);
  EXPECT_EQ(a.subjectPublicKeyInfoHash, b.subjectPublicKeyInfoHash);
  EXPECT_EQ(a.issuerAndSerialNumberHash, b.issuerAndSerialNumberHash);
}
void expectSame(const FileDBKeyPairRecordFields& a, const FileDBKeyPairRecordFields& b) {
  EXPECT_EQ(a.recordFlag, b.recordFlag);
  EXPECT_EQ(a.recordID, b.recordID);
  EXPECT_EQ(a.encoding, b.encoding);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.subjectPublicKeyInfoHash, b.subjectPublicKeyInfoHash);
}
void expectSame(const FileDBCRLRecordFields& a, const FileDBCRLRecordFields& b) {
  EXPECT_EQ(a.recordFlag, b.recordFlag);
  EXPECT_EQ(a.recordID, b.recordID);
  EXPECT_EQ(a.encoding, b.encoding);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.signatureHash, b.signatureHash);
  EXPECT_EQ(a.unsignedCRLHash, b.unsignedCRLHash);
  EXPECT_EQ(a.issuerNameHash, b.issuerNameHash);
}

// Decoding the encoded slot gives the same fields; with the flag made 2 (a
// deleted slot) only the flag differs.
template <class Fields>
void expectRoundTrip(const Fields& fields, FileDBBuffer& buffer) {
  fields.toBuffer(buffer);
  // A copy is needed, because loadSlot resets the buffer before it puts the bytes back.
  Bytes slot = slotBytes(buffer);
  loadSlot(buffer, slot);
  expectSame(Fields(buffer), fields);

  // The record flag is the first four bytes of a slot, so only it is overwritten.
  slot.replace(0, 4, be32(2));
  loadSlot(buffer, slot);
  Fields deleted(buffer);
  EXPECT_EQ(deleted.recordFlag, 2u);
  // With the flag set back, the comparison covers the remaining fields: a deleted slot must still
  // decode in full.
  deleted.recordFlag = fields.recordFlag;
  expectSame(deleted, fields);
}

constexpr uint32_t kCapacity = 5000;

class RecordFieldsTest : public testing::Test {
 protected:
  // Runs once for the whole suite, so the certificates and the CRL are made a single time and
  // shared by the tests, which only read them.
  static void SetUpTestSuite() {
    dir_ = new zeftest::TempDir;
    const zeftest::Pki pki = zeftest::makePki(dir_->path());
    // The files are read into memory here, so the tests do not go back to the directory.
    leafDER_ = new Bytes(zeftest::pemFileToDER(pki.leafCert, "CERTIFICATE"));
    crlDER_ = new Bytes(zeftest::pemFileToDER(pki.crl, "X509 CRL"));
    requestDER_ = new Bytes(zeftest::pemFileToDER(pki.request, "CERTIFICATE REQUEST"));
    requestKeyPEM_ = new Bytes(zeftest::readFile(pki.requestKey));
  }
  static void TearDownTestSuite() {
    delete leafDER_;
    delete crlDER_;
    delete requestDER_;
    delete requestKeyPEM_;
    delete dir_;
  }

  static ZEFASNKeyRecord keyRecord(uint32_t id, const std::string& label) {
    ZEFASNKeyRecord r;
    r.setRecordID(ZEFDBUtility::recordIDToASN(id));
    r.setLabel(ZEFASNLabelString(ZEFString(label)));
    ZEFASNCertificate cert;
    ZEFASNUtility::setDEREncoding(cert, bufferOf(*leafDER_));
    r.setCertificate(cert);
    return r;
  }
  static ZEFASNKeyPairRecord keyPairRecord(uint32_t id, const std::string& label) {
    ZEFASNKeyPairRecord r;
    r.setRecordID(ZEFDBUtility::recordIDToASN(id));
    r.setLabel(ZEFASNLabelString(ZEFString(label)));
    // getKeyPair and getRequest give access to the record's own members, so the request is decoded
    // in place and needs no setter afterwards.
    ZEFASNUtility::setDEREncoding(r.getKeyPair().getRequest(), bufferOf(*requestDER_));
    // The tests take the expected encoding from the same record object, so they do not depend on
    // what the encryption produces.
    r.getKeyPair().getPrivateKey() =
        ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(*requestKeyPEM_), ZEFPasswordEncryptor(ZEFString("pw")));
    return r;
  }
  static ZEFASNCRLRecord crlRecord(uint32_t id, const std::string& label) {
    ZEFASNCRLRecord r;
    r.setRecordID(ZEFDBUtility::recordIDToASN(id));
    r.setLabel(ZEFASNLabelString(ZEFString(label)));
    ZEFASNCertificateList crl;
    ZEFASNUtility::setDEREncoding(crl, bufferOf(*crlDER_));
    r.setCRL(crl);
    return r;
  }

  const ZEFAlgorithmFactory factory_;
  // Plain pointers tie these objects to the suite's set-up and tear-down rather than to program
  // start and exit.
  static zeftest::TempDir* dir_;
  static Bytes* leafDER_;
  static Bytes* crlDER_;
  static Bytes* requestDER_;
  static Bytes* requestKeyPEM_;
};
zeftest::TempDir* RecordFieldsTest::dir_ = nullptr;
Bytes* RecordFieldsTest::leafDER_ = nullptr;
Bytes* RecordFieldsTest::crlDER_ = nullptr;
Bytes* RecordFieldsTest::requestDER_ = nullptr;
Bytes* RecordFieldsTest::requestKeyPEM_ = nullptr;

}  // namespace

TEST_F(RecordFieldsTest, KeySlotLayout) {
  const CertDigests d = certDigests(*leafDER_);
  // The first label is 11 bytes but 10 characters, since its last letter takes two bytes in UTF-8;
  // the length prefix must count bytes. With the empty label B is 0, and the label's row has no
  // bytes but keeps its length prefix.
  for (const std::string label : {"leaf key \xc3\xa9", ""}) {
    SCOPED_TRACE("label '" + label + "'");
    const ZEFASNKeyRecord record = keyRecord(7, label);
    // The issuer's record ID has four different bytes, so a wrong byte order would show.
    const FileDBKeyRecordFields fields(factory_, record, 1, 0x01020304);
    const Bytes encoding = bytesOf(ZEFASNUtility::getDEREncoding(record));
    const uint64_t E = encoding.size(), B = label.size();
    FileDBBuffer buffer(kCapacity);
    const uint64_t size = fields.toBuffer(buffer);
    // Flag, identifier and encoding length take 12 bytes, so the encoding starts there and the
    // label's length prefix at 12 + E. After the label come 4 bytes of issuer record ID and five
    // digests of 4 + 20 bytes each: 16 + 4 + 5 * 24 = 140, plus E and B.
    expectLayout(buffer,
                 {{0, be32(1)},
                  {4, be32(7)},
                  {8, be32(uint32_t(E))},
                  {12, encoding},
                  {12 + E, be32(uint32_t(B))},
                  {16 + E, label},
                  {16 + E + B, be32(0x01020304)},
                  {20 + E + B, be32(20)},
                  {24 + E + B, d.signature},
                  {44 + E + B, be32(20)},
                  {48 + E + B, d.tbs},
                  {68 + E + B, be32(20)},
                  {72 + E + B, d.subject},
                  {92 + E + B, be32(20)},
                  {96 + E + B, d.publicKey},
                  {116 + E + B, be32(20)},
                  {120 + E + B, d.issuerSerial}},
                 140 + E + B);
    EXPECT_EQ(size, 140 + E + B);
    // getSize must foretell exactly what toBuffer writes.
    EXPECT_EQ(fields.getSize(), size);
    expectRoundTrip(fields, buffer);
  }
}

TEST_F(RecordFieldsTest, KeyPairSlotLayout) {
  const ZEFASNKeyPairRecord record = keyPairRecord(12, "pending");
  const FileDBKeyPairRecordFields fields(factory_, record, 1);
  const Bytes encoding = bytesOf(ZEFASNUtility::getDEREncoding(record));
  const uint64_t E = encoding.size(), B = 7;
  FileDBBuffer buffer(kCapacity);
  const uint64_t size = fields.toBuffer(buffer);
  // This slot has no issuer record ID, and a single digest follows the label: 16 + 24 = 40 bytes,
  // plus E and B.
  expectLayout(buffer,
               {{0, be32(1)},
                {4, be32(12)},
                {8, be32(uint32_t(E))},
                {12, encoding},
                {12 + E, be32(uint32_t(B))},
                {16 + E, "pending"},
                {16 + E + B, be32(20)},
                {20 + E + B, requestPublicKeyDigest(*requestDER_)}},
               40 + E + B);
  EXPECT_EQ(size, 40 + E + B);
  EXPECT_EQ(fields.getSize(), size);
  expectRoundTrip(fields, buffer);
}

TEST_F(RecordFieldsTest, CRLSlotLayout) {
  const CRLDigests d = crlDigests(*crlDER_);
  // The largest 32-bit identifier must come through the ASN.1 integer and the slot unchanged,
  // without turning negative or being cut.
  const ZEFASNCRLRecord record = crlRecord(0xFFFFFFFFu, "ca crl");
  const FileDBCRLRecordFields fields(factory_, record, 1);
  const Bytes encoding = bytesOf(ZEFASNUtility::getDEREncoding(record));
  const uint64_t E = encoding.size(), B = 6;
  FileDBBuffer buffer(kCapacity);
  const uint64_t size = fields.toBuffer(buffer);
  // Three digests follow the label directly: 16 + 3 * 24 = 88 bytes, plus E and B.
  expectLayout(buffer,
               {{0, be32(1)},
                {4, be32(0xFFFFFFFFu)},
                {8, be32(uint32_t(E))},
                {12, encoding},
                {12 + E, be32(uint32_t(B))},
                {16 + E, "ca crl"},
                {16 + E + B, be32(20)},
                {20 + E + B, d.signature},
                {40 + E + B, be32(20)},
                {44 + E + B, d.tbs},
                {64 + E + B, be32(20)},
                {68 + E + B, d.issuer}},
               88 + E + B);
  EXPECT_EQ(size, 88 + E + B);
  EXPECT_EQ(fields.getSize(), size);
  expectRoundTrip(fields, buffer);
}

// A slot of zero bytes must decode without an exception, each zero length prefix giving an empty
// field.
TEST_F(RecordFieldsTest, AllZeroSlotDecodesToZeroAndEmptyFields) {
  FileDBBuffer buffer(200);
  loadSlot(buffer, Bytes(200, '\0'));
  const FileDBKeyRecordFields key(buffer);
  expectSame(key, FileDBKeyRecordFields());
  // Ten 4-byte numbers remain when every variable part is empty: flag, identifier, issuer record
  // ID and seven length prefixes.
  EXPECT_EQ(key.getSize(), 40u);
  const FileDBKeyPairRecordFields keyPair(buffer);
  expectSame(keyPair, FileDBKeyPairRecordFields());
  // Five numbers: flag, identifier and three length prefixes.
  EXPECT_EQ(keyPair.getSize(), 20u);
  const FileDBCRLRecordFields crl(buffer);
  expectSame(crl, FileDBCRLRecordFields());
  // Seven numbers: flag, identifier and five length prefixes.
  EXPECT_EQ(crl.getSize(), 28u);
}

TEST_F(RecordFieldsTest, LengthPrefixBeyondTheSlotIs571002) {
  const FileDBKeyRecordFields fields(factory_, keyRecord(3, "leaf"), 1, 0);
  FileDBBuffer buffer(kCapacity);
  fields.toBuffer(buffer);
  const Bytes good = slotBytes(buffer);
  const uint64_t E = fields.encoding.getLength(), B = 4;
  struct Case {
    const char* field;
    uint64_t lengthOffset;
  };
  const Case cases[] = {
      {"encoding", 8}, {"label", 12 + E}, {"signatureHash", 20 + E + B}, {"issuerAndSerialNumberHash", 116 + E + B}};
  for (const Case& c : cases) {
    // The first length is one byte more than what is left after the prefix: for the encoding at
    // offset 8, 5000 - 8 - 4 = 4988 bytes fit and 4989 is tried. The second would wrap round if
    // added to the offset in 32 bits, 12 + 0xFFFFFFFF giving 11, and so seem to fit.
    for (const uint32_t length : {uint32_t(kCapacity - c.lengthOffset - 4 + 1), 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << c.field << " length " << length);
      // Each case starts from the intact slot, so just one length prefix is wrong at a time.
      Bytes slot = good;
      slot.replace(c.lengthOffset, 4, be32(length));
      loadSlot(buffer, slot);
      try {
        FileDBKeyRecordFields decoded(buffer);
        ADD_FAILURE() << "decoded a slot whose " << c.field << " runs past its end";
      } catch (const ZEFDBException& e) {
        EXPECT_EQ(e.getError(), 571002);
      }
    }
  }
  // A byte string that ends exactly at the slot's end still decodes.
  Bytes slot = good;
  const uint64_t last = 116 + E + B;
  slot.replace(last, 4, be32(uint32_t(kCapacity - last - 4)));
  loadSlot(buffer, slot);
  // The zero bytes of the tail now count as part of the digest, so decoding does not insist on 20
  // bytes.
  EXPECT_EQ(FileDBKeyRecordFields(buffer).issuerAndSerialNumberHash.getLength(), kCapacity - last - 4);
}

TEST_F(RecordFieldsTest, EncodingLargerThanTheBufferIs571002) {
  const FileDBCRLRecordFields fields(factory_, crlRecord(1, "crl"), 1);
  const uint64_t size = fields.getSize();
  // One byte short cuts the last digest, 20 bytes short leaves room for its length prefix but not
  // its bytes, and a capacity equal to the encoding's length fails already there, since 12 bytes
  // come before the encoding.
  for (const uint64_t capacity : {size - 1, size - 20, uint64_t(fields.encoding.getLength())}) {
    SCOPED_TRACE(capacity);
    // Braces are needed: with round brackets this line would declare a function taking a uint32_t,
    // not a buffer.
    FileDBBuffer buffer{uint32_t(capacity)};
    try {
      fields.toBuffer(buffer);
      ADD_FAILURE() << "encoded " << size << " bytes into " << capacity;
    } catch (const ZEFDBException& e) {
      EXPECT_EQ(e.getError(), 571002);
    }
  }
  // The exact size must be accepted, so the limit is not off by one.
  FileDBBuffer exact{uint32_t(size)};
  EXPECT_EQ(fields.toBuffer(exact), size);
}

TEST_F(RecordFieldsTest, KeyDumpWritesEveryFieldLabelled) {
  const FileDBKeyRecordFields fields(factory_, keyRecord(7, "leaf"), 1, 3);
  std::ostringstream out;
  fields.dump(out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Whole lines where the value is known; the record's own dump lies
  // between "decoded record:" and "label:".
  const std::vector<std::string> expected = {"recordFlag:1",
                                             "recordID:7",
                                             "encoding:" + fields.encoding.toHex(),
                                             "decoded record:",
                                             "label:leaf " + fields.label.toHex(),
                                             "issuerRecordID:3",
                                             "signatureHash:" + fields.signatureHash.toHex(),
                                             "unsignedCertHash:" + fields.unsignedCertHash.toHex(),
                                             "subjectNameHash:" + fields.subjectNameHash.toHex(),
                                             "subjectPublicKeyInfoHash:" + fields.subjectPublicKeyInfoHash.toHex(),
                                             "issuerAndSerialNumberHash:" + fields.issuerAndSerialNumberHash.toHex()};
  // Goes through the output once, skipping lines until the expected one turns up. The expected
  // lines must therefore appear in this order, but other lines may stand between them.
  size_t next = 0;
  for (const std::string& e : expected) {
    // The record's own dump follows on the same line, so only the beginning can be compared here.
    const bool prefixOnly = e == "decoded record:";
    while (next < lines.size() && (prefixOnly ? lines[next].rfind(e, 0) != 0 : lines[next] != e)) ++next;
    ASSERT_LT(next, lines.size()) << "no line '" << e << "' in order in:\n" << out.str();
    ++next;
  }
  // The last expected line must also be the last line of the dump.
  EXPECT_EQ(next, lines.size());
  ZEFASNKeyRecord decoded;
  ZEFASNUtility::setDEREncoding(decoded, fields.encoding);
  std::ostringstream record;
  decoded.dump(record);
  // The lines skipped above are checked here: the dump of the record decoded from the encoding
  // must appear whole, directly after its heading.
  EXPECT_NE(out.str().find("\ndecoded record:" + record.str()), std::string::npos) << "the decoded record is missing";
}

// The key fields digest the certificate's parts where they lie in its bytes
// (the IssuerAndSerialNumber as a SEQUENCE header before them): the same
// digests as of the parts taken out and encoded on their own, for every
// certificate of the machine's CA bundle (long names, odd serial numbers);
// a slot's encoding handed over is the record's own.
TEST(KeyRecordFieldsDigests, InPlaceDigestsAreThoseOfThePartsTakenOut) {
  const ZEFAlgorithmFactory factory;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs")) {
    if (entry.path().extension() == ".pem") files.push_back(entry.path().string());
  }
  // Without this check a machine with no such files would pass the test having compared nothing.
  ASSERT_FALSE(files.empty()) << "no CA bundle in /etc/ssl/certs";
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<ZEFBuffer> blocks = ZEFASNUtility::decodePEM(zeftest::readFile(file), "CERTIFICATE");
    ASSERT_FALSE(blocks.empty());
    ZEFASNKeyRecord record;
    record.setRecordID(ZEFDBUtility::recordIDToASN(5));
    record.setLabel(ZEFASNLabelString(ZEFString("ca")));
    ZEFASNCertificate cert;
    // Only the first certificate of each file is used.
    ZEFASNUtility::setDEREncoding(cert, blocks[0]);
    record.setCertificate(cert);
    const FileDBKeyRecordFields f(factory, record, 1, 0);
    // The expected values come from the parts fetched through the certificate's getters, a
    // different route from the one the fields take.
    EXPECT_EQ(f.signatureHash, ZEFDBUtility::getSHA1Digest(cert.getSignatureValue(), factory));
    EXPECT_EQ(f.unsignedCertHash, ZEFDBUtility::getSHA1Digest(cert.getTBSCertificate(), factory));
    EXPECT_EQ(f.subjectNameHash, ZEFDBUtility::getSHA1Digest(cert.getSubject(), factory));
    EXPECT_EQ(f.subjectPublicKeyInfoHash, ZEFDBUtility::getSHA1Digest(cert.getSubjectPublicKeyInfo(), factory));
    EXPECT_EQ(f.issuerAndSerialNumberHash,
              ZEFDBUtility::getSHA1Digest(ZEFASNUtility::getIssuerAndSerialNumber(cert), factory));
    EXPECT_EQ(f.encoding, ZEFASNUtility::getDEREncoding(record));

    // The encoding is handed over through a non-const pointer, so a copy is used and f.encoding
    // stays intact for the comparison.
    ZEFBuffer slotEncoding = f.encoding;
    const FileDBKeyRecordFields handedOver(factory, record, 1, 0, &slotEncoding);
    EXPECT_EQ(handedOver.encoding, f.encoding);
    // Digests must not depend on whether the encoding was handed over or made anew.
    EXPECT_EQ(handedOver.issuerAndSerialNumberHash, f.issuerAndSerialNumberHash);
  }
}
