// A certificate, a request and a CRL made with the openssl command: the
// parts the toolkit exposes are the ones libcrypto finds, byte for byte,
// and the records that carry them encode to the fixed record DER.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "asntestutil.h"
#include "testsupport.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"
#include "zef/zefder.h"
#include "zef/zeferrors.h"
#include "zef/zefpassword.h"

using namespace asntest;

namespace {

// Decodes a generated certificate, request and CRL with both the toolkit and libcrypto and
// compares the parts as bytes, then places them in records whose DER is spelled out by hand. The
// fixture makes the files once, and decoded() turns their DER into toolkit objects for the tests.
// Further tests alter single record fields to check the error codes, and try every down-cast
// against every object type. The helper here runs an i2d function and returns its output as Bytes.
template <class F>
Bytes i2dBytes(F&& i2d) {
  // A null pointer makes libcrypto allocate the output and leave p at its start. With a buffer of
  // our own, p would be moved past the data and could not be freed.
  unsigned char* p = nullptr;
  const int n = i2d(&p);
  // A failed i2d returns a negative count, which would turn into a huge size_t; mapping it to 0
  // gives empty bytes and a plain mismatch instead.
  Bytes b(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(p);
  return b;
}

int64_t opensslTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // timegm reads the fields as UTC, as ASN1_TIME_to_tm fills them; mktime would shift the result
  // by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

// The files are generated once for the suite and shared by its tests, so a test must not change
// them.
class PkiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeftest::TempDir();
    // Needs dir_ first, because the files are written below its path; the teardown releases the
    // two in reverse order.
    pki_ = new zeftest::Pki(zeftest::makePki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static Bytes der(const std::string& path, const char* label) { return zeftest::pemFileToDER(path, label); }

  // T has to be default-constructible, since it is created empty and then filled. A refused
  // encoding leaves by exception, so callers never receive a half-decoded object.
  template <class T>
  static T decoded(const Bytes& b) {
    T object;
    ZEFASNUtility::setDEREncoding(object, bufferOf(b));
    return object;
  }

  // Takes the key file as it stands, without an input passphrase, so the file must hold a clear
  // key.
  static ZEFASNEncryptedPrivateKeyInfo encryptedKey(const std::string& keyPath) {
    return ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(zeftest::readFile(keyPath)),
                                                  ZEFPasswordEncryptor(ZEFString("record pass")));
  }

  static zeftest::TempDir* dir_;
  static zeftest::Pki* pki_;
};

// Static members need a definition outside the class; they stay null until SetUpTestSuite runs.
zeftest::TempDir* PkiTest::dir_ = nullptr;
zeftest::Pki* PkiTest::pki_ = nullptr;

TEST_F(PkiTest, CertificatePartsAreLibcryptos) {
  // In the CA certificate the subject and issuer may be alike, so the leaf is what tells a mix-up
  // of the two apart.
  for (const std::string& path : {pki_->caCert, pki_->leafCert}) {
    SCOPED_TRACE(path);
    const Bytes certDER = der(path, "CERTIFICATE");
    const ZEFASNCertificate cert = decoded<ZEFASNCertificate>(certDER);
    // d2i_X509 advances the pointer it is given, so it works on p and certDER keeps its start.
    const unsigned char* p = u8(certDER);
    // The unique_ptr also releases the X509 when a failed ASSERT leaves the test early.
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(certDER.size())), X509_free);
    ASSERT_TRUE(x);

    // getEncoded gives the complete element with identifier and length, which is also what i2d
    // writes.
    EXPECT_EQ(bytesOf(cert.getSubject().getEncoded()),
              i2dBytes([&](unsigned char** o) { return i2d_X509_NAME(X509_get_subject_name(x.get()), o); }));
    EXPECT_EQ(bytesOf(cert.getIssuer().getEncoded()),
              i2dBytes([&](unsigned char** o) { return i2d_X509_NAME(X509_get_issuer_name(x.get()), o); }));
    EXPECT_EQ(bytesOf(cert.getSubjectPublicKeyInfo().getEncoded()),
              i2dBytes([&](unsigned char** o) { return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), o); }));
    // i2d_re_X509_tbs encodes the fields afresh instead of returning cached input bytes, so a
    // match also confirms that the signed part is in the form libcrypto would write.
    EXPECT_EQ(bytesOf(cert.getTBSCertificate().getEncoded()),
              i2dBytes([&](unsigned char** o) { return i2d_re_X509_tbs(x.get(), o); }));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x.get());
    // Both sides are the bits alone, without the BIT STRING header and its unused-bits octet.
    EXPECT_EQ(
        bytesOf(cert.getSignatureValue().getBits()),
        Bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)), static_cast<size_t>(ASN1_STRING_length(sig))));
    // Kept as a complete INTEGER element, because it is used again below as the second half of
    // IssuerAndSerialNumber.
    const Bytes serial = i2dBytes([&](unsigned char** o) {
      return i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(x.get())), o);
    });
    EXPECT_EQ(bytesOf(cert.getSerialNumber().getDER()), serial);
    EXPECT_EQ(cert.getNotBefore(), opensslTime(X509_get0_notBefore(x.get())));
    EXPECT_EQ(cert.getNotAfter(), opensslTime(X509_get0_notAfter(x.get())));

    // IssuerAndSerialNumber of the certificate's own issuer and serial bytes.
    const ZEFASNIssuerAndSerialNumber ias = ZEFASNUtility::getIssuerAndSerialNumber(cert);
    // The expected value is simply the issuer element followed by the serial element in one
    // SEQUENCE, built without the toolkit's own encoder for that type.
    EXPECT_EQ(bytesOf(ias.getEncoded()), seq(bytesOf(cert.getIssuer().getEncoded()) + serial));
    // The utility and the two-argument constructor are separate ways to the same value and must
    // agree.
    EXPECT_EQ(ias.getEncoded(), ZEFASNIssuerAndSerialNumber(cert.getIssuer(), cert.getSerialNumber()).getEncoded());
  }
  const ZEFASNCertificate leaf = decoded<ZEFASNCertificate>(der(pki_->leafCert, "CERTIFICATE"));
  // The leaf's serial number is 4097, or 10 01 in hexadecimal, so the decimal conversion has to
  // combine two octets.
  EXPECT_EQ(leaf.getSerialNumber().toDecimal(), "4097");
  EXPECT_EQ(leaf.getSubject().toString(), "CN=leaf.example,O=Zef Test");
  EXPECT_EQ(leaf.getIssuer().toString(), "CN=Zef Test CA,O=Zef Test");
}

TEST_F(PkiTest, RequestAndCRLPartsAreLibcryptos) {
  const Bytes reqDER = der(pki_->request, "CERTIFICATE REQUEST");
  const ZEFASNCertificationRequest request = decoded<ZEFASNCertificationRequest>(reqDER);
  const unsigned char* p = u8(reqDER);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(reqDER.size())),
                                                          X509_REQ_free);
  ASSERT_TRUE(req);
  EXPECT_EQ(request.getSubject().toString(), "CN=pending.example,O=Zef Test");
  EXPECT_EQ(bytesOf(request.getSubject().getEncoded()),
            i2dBytes([&](unsigned char** o) { return i2d_X509_NAME(X509_REQ_get_subject_name(req.get()), o); }));
  // i2d_PUBKEY writes the whole SubjectPublicKeyInfo, algorithm included, from the decoded key and
  // not just the key bits.
  EXPECT_EQ(bytesOf(request.getSubjectPublicKeyInfo().getEncoded()),
            i2dBytes([&](unsigned char** o) { return i2d_PUBKEY(X509_REQ_get0_pubkey(req.get()), o); }));

  const Bytes crlDER = der(pki_->crl, "X509 CRL");
  const ZEFASNCertificateList crl = decoded<ZEFASNCertificateList>(crlDER);
  // The earlier d2i_X509_REQ left p behind the request, so it has to be set to the start of the
  // CRL.
  p = u8(crlDER);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> x(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDER.size())),
                                                        X509_CRL_free);
  ASSERT_TRUE(x);
  EXPECT_EQ(crl.getIssuer().toString(), "CN=Zef Test CA,O=Zef Test");
  EXPECT_EQ(bytesOf(crl.getIssuer().getEncoded()),
            i2dBytes([&](unsigned char** o) { return i2d_X509_NAME(X509_CRL_get_issuer(x.get()), o); }));
  EXPECT_EQ(bytesOf(crl.getTBSCertList().getEncoded()),
            i2dBytes([&](unsigned char** o) { return i2d_re_X509_CRL_tbs(x.get(), o); }));
  const ASN1_BIT_STRING* sig = nullptr;
  // The CRL comes first here, whereas X509_get0_signature takes the certificate last.
  X509_CRL_get0_signature(x.get(), &sig, nullptr);
  EXPECT_EQ(bytesOf(crl.getSignatureValue().getBits()), Bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                                                              static_cast<size_t>(ASN1_STRING_length(sig))));
  EXPECT_EQ(crl.getThisUpdate(), opensslTime(X509_CRL_get0_lastUpdate(x.get())));
  // nextUpdate is optional in a CRL, so this comparison relies on the generated CRL having one.
  EXPECT_EQ(crl.getNextUpdate(), opensslTime(X509_CRL_get0_nextUpdate(x.get())));
}

TEST_F(PkiTest, RecordsEncodeTheFixedDERAndRoundTrip) {
  const Bytes certDER = der(pki_->leafCert, "CERTIFICATE");
  const Bytes reqDER = der(pki_->request, "CERTIFICATE REQUEST");
  const Bytes crlDER = der(pki_->crl, "X509 CRL");
  // Encrypted once and kept: the expected bytes come from this same object, not from a second
  // encryption of the key.
  const ZEFASNEncryptedPrivateKeyInfo leafKey = encryptedKey(pki_->leafKey);
  const Bytes keyDER = bytesOf(leafKey.getEncoded());
  // 300 is 1 * 256 + 44, hence the content 01 2C; 0C is the UTF8String tag. All three record kinds
  // start with these fields.
  const Bytes common = hex("02 01 01  02 02 01 2C") + tlv(0x0C, "lbl");  // version 1, recordID 300

  ZEFASNKeyRecord key;
  key.setRecordID(ZEFDBUtility::recordIDToASN(300));
  key.setLabel(ZEFASNLabelString("lbl"));
  // The two flags together make 3, which is the 02 01 03 in the expected DER and the value read
  // back below.
  key.setFlags(ZEFASNKeyRecord::Trusted | ZEFASNKeyRecord::DefaultKey);
  key.setCertificate(decoded<ZEFASNCertificate>(certDER));
  // Without a private key the field is left out altogether; no empty placeholder is written.
  EXPECT_EQ(bytesOf(key.getDER()), seq(common + hex("02 01 03") + certDER));
  key.setPrivateKey(leafKey);
  // The optional key is wrapped in a constructed [0], tag A0, with its own SEQUENCE kept complete
  // inside.
  EXPECT_EQ(bytesOf(key.getDER()), seq(common + hex("02 01 03") + certDER + tlv(0xA0, keyDER)));

  ZEFASNKeyPairRecord pair;
  pair.setRecordID(ZEFDBUtility::recordIDToASN(300));
  pair.setLabel(ZEFASNLabelString("lbl"));
  // getKeyPair and getRequest return references into the record, so the assignment changes the
  // record itself.
  pair.getKeyPair().getRequest() = decoded<ZEFASNCertificationRequest>(reqDER);
  pair.getKeyPair().getPrivateKey() = encryptedKey(pki_->requestKey);
  // A pair record has no flags, and its key follows the request directly, without the A0 wrapper
  // used in the key record.
  EXPECT_EQ(bytesOf(pair.getDER()), seq(common + reqDER + bytesOf(pair.getKeyPair().getPrivateKey().getEncoded())));

  ZEFASNCRLRecord crl;
  crl.setRecordID(ZEFDBUtility::recordIDToASN(300));
  crl.setLabel(ZEFASNLabelString("lbl"));
  crl.setCRL(decoded<ZEFASNCertificateList>(crlDER));
  EXPECT_EQ(bytesOf(crl.getDER()), seq(common + crlDER));

  const ZEFASNKeyRecord key2 = decoded<ZEFASNKeyRecord>(bytesOf(key.getDER()));
  EXPECT_EQ(key2.getFlags(), 3u);
  EXPECT_TRUE(key2.hasPrivateKey());
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(key2.getRecordID()), 300u);
  EXPECT_EQ(key2.getPrivateKey().getEncoded(), leafKey.getEncoded());
  // Encoding the decoded record again covers the fields that are not compared one by one.
  EXPECT_EQ(key2.getDER(), key.getDER());
  const ZEFASNKeyPairRecord pair2 = decoded<ZEFASNKeyPairRecord>(bytesOf(pair.getDER()));
  // The pair has no public key field of its own in the DER; after decoding it must be the one from
  // the request.
  EXPECT_EQ(pair2.getKeyPair().getSubjectPublicKeyInfo().getEncoded(),
            pair.getKeyPair().getRequest().getSubjectPublicKeyInfo().getEncoded());
  EXPECT_EQ(pair2.getDER(), pair.getDER());
  const ZEFASNCRLRecord crl2 = decoded<ZEFASNCRLRecord>(bytesOf(crl.getDER()));
  EXPECT_EQ(crl2.getLabel().getValue(), ZEFString("lbl"));
  EXPECT_EQ(crl2.getDER(), crl.getDER());

  // The dump names the key's size and nothing of its bytes.
  std::ostringstream dump;
  key2.dump(dump);
  // The number is the length of the complete encrypted structure, headers included, and the line
  // must end right after it.
  EXPECT_NE(dump.str().find("privateKey: encrypted, " + std::to_string(keyDER.size()) + " bytes\n"), std::string::npos);
  EXPECT_NE(dump.str().find("subject: CN=leaf.example,O=Zef Test\n"), std::string::npos);
  // Sixteen characters of toHex stand for the first eight bytes of the encoded key.
  EXPECT_EQ(dump.str().find(leafKey.getEncoded().toHex().substr(0, 16)), std::string::npos);
}

// Records with fields outside what the record DER allows; each case starts
// from a valid CRL record and swaps one part.
TEST_F(PkiTest, RecordDecodingRefusesBadFields) {
  const Bytes crlDER = der(pki_->crl, "X509 CRL");
  const Bytes label = tlv(0x0C, "x");
  ZEFDERReader crlReader(u8(crlDER), crlDER.size());
  // Steps inside the outer SEQUENCE, so that the next read returns its first part, the signed
  // list.
  ZEFDERReader crlParts = crlReader.readConstructed(zef_der::kSequence);
  const ZEFDERElement tbs = crlParts.read(zef_der::kSequence);
  // Puts the list, header included, into a SEQUENCE of its own. The result is well-formed DER but
  // lacks the signature algorithm and value.
  const Bytes unsignedCRL = seq(Bytes(reinterpret_cast<const char*>(tbs.data), tbs.size()));
  // Faults in form or structure expect kDERMalformed, while a well-formed number out of range
  // expects kASNBadValue. So 02 02 00 05 is malformed although it would read as 5, and FF, which
  // is -1, is a bad value. The recordID limit is tried on both sides: 00 FF FF FF FF is
  // 4294967295, and 01 00 00 00 00 is one more.
  const struct {
    const char* name;
    Bytes der;
    long code;
  } cases[] = {
      {"valid", seq(hex("02 01 01 02 01 05") + label + crlDER), 0},
      {"largest recordID", seq(hex("02 01 01 02 05 00 FF FF FF FF") + label + crlDER), 0},
      {"recordID 2^32", seq(hex("02 01 01 02 05 01 00 00 00 00") + label + crlDER), zef_err::kASNBadValue},
      {"negative recordID", seq(hex("02 01 01 02 01 FF") + label + crlDER), zef_err::kASNBadValue},
      {"non-minimal recordID", seq(hex("02 01 01 02 02 00 05") + label + crlDER), zef_err::kDERMalformed},
      {"version 2", seq(hex("02 01 02 02 01 05") + label + crlDER), zef_err::kASNBadValue},
      {"label not UTF8String", seq(hex("02 01 01 02 01 05") + tlv(0x13, "x") + crlDER), zef_err::kDERMalformed},
      {"trailing field", seq(hex("02 01 01 02 01 05") + label + crlDER + hex("05 00")), zef_err::kDERMalformed},
      {"trailing bytes", seq(hex("02 01 01 02 01 05") + label + crlDER) + hex("00"), zef_err::kDERMalformed},
      {"missing CRL", seq(hex("02 01 01 02 01 05") + label), zef_err::kDERMalformed},
      {"CRL without signature", seq(hex("02 01 01 02 01 05") + label + unsignedCRL), zef_err::kDERMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so nothing decoded earlier can influence the result.
    ZEFASNCRLRecord record;
    EXPECT_EQ(errorOf([&] { ZEFASNUtility::setDEREncoding(record, bufferOf(c.der)); }), c.code);
  }

  // A record is not written with an identifier it could not read back.
  ZEFASNCRLRecord record;
  record.setCRL(decoded<ZEFASNCertificateList>(crlDER));
  // The setter takes 2^32 without complaint; the range is checked when the record is encoded.
  record.setRecordID(ZEFASNInteger(uint64_t{1} << 32));
  EXPECT_EQ(errorOf([&] { record.getDER(); }), zef_err::kASNBadValue);
  // A key record with nothing set has no certificate to write, and that is reported as missing,
  // not as a bad value.
  EXPECT_EQ(errorOf([] { ZEFASNKeyRecord().getDER(); }), zef_err::kASNMissing);
}

TEST_F(PkiTest, DigestsAndDowncasts) {
  // The parts are held in named variables because the table below stores pointers to them, which
  // must stay valid through the loops.
  const ZEFASNCertificate cert = decoded<ZEFASNCertificate>(der(pki_->caCert, "CERTIFICATE"));
  const ZEFASNX500Name subject = cert.getSubject();
  const ZEFASNLabelString label("ca");
  const ZEFASNInteger id(7);
  const ZEFASNBitString sig = cert.getSignatureValue();
  const ZEFASNTBSCertificate tbs = cert.getTBSCertificate();
  const ZEFASNIssuerAndSerialNumber ias = ZEFASNUtility::getIssuerAndSerialNumber(cert);
  const ZEFASNSubjectPublicKeyInfo spki = cert.getSubjectPublicKeyInfo();
  const ZEFASNTBSCertList tbsList = decoded<ZEFASNCertificateList>(der(pki_->crl, "X509 CRL")).getTBSCertList();

  // Each down-cast takes its own type and refuses every other one.
  const ZEFASNObject* objects[] = {&id, &label, &sig, &tbs, &ias, &subject, &spki, &tbsList};
  using Cast = void (*)(const ZEFASNObject&);
  const Cast casts[] = {
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastInteger(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastLabelString(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastBitString(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastTBSCertificate(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastIssuerAndSerialNumber(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastX500name(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastSubjectPublicKeyInfo(o); },
      [](const ZEFASNObject& o) { ZEFDBUtility::downcastTBSCertList(o); },
  };
  for (size_t c = 0; c < 8; ++c) {
    for (size_t o = 0; o < 8; ++o) {
      SCOPED_TRACE(objects[o]->getTypeName().str() + " cast " + std::to_string(c));
      // Of the 64 combinations, the eight on the diagonal succeed and the other 56 report the
      // wrong type.
      EXPECT_EQ(errorOf([&] { casts[c](*objects[o]); }), c == o ? 0 : zef_err::kASNWrongType);
    }
  }
  // A certificate contains names but is not one; the cast goes by the object's own type and does
  // not search its parts.
  EXPECT_EQ(errorOf([&] { ZEFDBUtility::downcastX500name(cert); }), zef_err::kASNWrongType);
  EXPECT_TRUE(subject.isKindOf("ZEFASNObject"));
  EXPECT_TRUE(ZEFASNKeyRecord().isKindOf("ZEFASNRecord"));

  // SHA-1 over the complete element; the factory must make SHA-1.
  const ZEFAlgorithmFactory factory;
  auto sha1 = factory.makeSHA1();
  sha1->update(subject.getEncoded());
  // The expected digest is computed over getEncoded, so hashing only the contents without the
  // header would fail here.
  EXPECT_EQ(ZEFDBUtility::getSHA1Digest(subject, factory), sha1->finish());
  // Clears just the SHA-1 bit and leaves the other algorithms enabled, so the error can only come
  // from the missing digest.
  const ZEFAlgorithmFactory noSHA1(ZEFAlgorithmFactory::AllAlgorithms & ~ZEFAlgorithmFactory::SHA1);
  EXPECT_EQ(errorOf([&] { ZEFDBUtility::getSHA1Digest(subject, noSHA1); }), zef_err::kCrypto);

  const ZEFASNLabelString utf8(ZEFString("caf\xC3\xA9"));
  // The last character takes two octets in UTF-8, so the buffer holds five bytes for four
  // characters.
  EXPECT_EQ(ZEFDBUtility::asnToLabelBuffer(utf8), ZEFBuffer("caf\xC3\xA9", 5));
}

}  // namespace
