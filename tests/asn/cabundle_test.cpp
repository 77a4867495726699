// Every certificate of the system's CA bundle, read by the toolkit and by
// libcrypto: the same DER digest, names, serial, key and validity, and a key
// record holding it round-trips byte for byte.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "asntestutil.h"
#include "testsupport.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"

using namespace asntest;

namespace {

std::string opensslName(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

int64_t opensslTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return static_cast<int64_t>(timegm(&tm));
}

std::string opensslSerial(const X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* d = BN_bn2dec(bn);
  std::string s(d);
  OPENSSL_free(d);
  BN_free(bn);
  return s;
}

TEST(CABundle, EveryCertificateParsesAndAgreesWithLibcrypto) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs")) {
    if (entry.path().extension() == ".pem") files.push_back(entry.path().string());
  }
  ASSERT_FALSE(files.empty()) << "no CA bundle in /etc/ssl/certs";

  const ZEFAlgorithmFactory factory;
  size_t count = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<ZEFBuffer> blocks = ZEFASNUtility::decodePEM(zeftest::readFile(file), "CERTIFICATE");
    ASSERT_EQ(blocks.size(), 1u);
    const ZEFBuffer& der = blocks[0];

    ZEFASNCertificate cert;
    ASSERT_EQ(errorOf([&] { ZEFASNUtility::setDEREncoding(cert, der); }), 0);
    EXPECT_EQ(cert.getEncoded(), der);

    const unsigned char* p = der.getData();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.getLength()));
    ASSERT_NE(x, nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLength = 0;
    ASSERT_EQ(X509_digest(x, EVP_sha1(), md, &mdLength), 1);
    EXPECT_EQ(ZEFDBUtility::getSHA1Digest(cert, factory), ZEFBuffer(md, mdLength));

    EXPECT_EQ(cert.getSubject().toString(), opensslName(X509_get_subject_name(x)));
    EXPECT_EQ(cert.getIssuer().toString(), opensslName(X509_get_issuer_name(x)));
    EXPECT_EQ(cert.getSerialNumber().toDecimal(), opensslSerial(x));
    EXPECT_EQ(cert.getNotBefore(), opensslTime(X509_get0_notBefore(x)));
    EXPECT_EQ(cert.getNotAfter(), opensslTime(X509_get0_notAfter(x)));
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
    EXPECT_EQ(bytesOf(cert.getSubjectPublicKeyInfo().getEncoded()),
              Bytes(reinterpret_cast<char*>(spki), static_cast<size_t>(spkiLength)));
    OPENSSL_free(spki);
    X509_free(x);

    ZEFASNKeyRecord record;
    record.setRecordID(ZEFDBUtility::recordIDToASN(static_cast<uint32_t>(++count)));
    record.setLabel(ZEFASNLabelString(std::filesystem::path(file).stem().string()));
    record.setFlags(ZEFASNKeyRecord::Trusted);
    record.setCertificate(cert);
    const ZEFBuffer encoded = ZEFASNUtility::getDEREncoding(record);
    ZEFASNKeyRecord decoded;
    ZEFASNUtility::setDEREncoding(decoded, encoded);
    EXPECT_EQ(ZEFASNUtility::getDEREncoding(decoded), encoded);
    EXPECT_EQ(decoded.getCertificate().getEncoded(), der);
  }
  EXPECT_EQ(count, files.size());
}

}  // namespace
