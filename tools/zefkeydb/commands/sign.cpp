// sign: the key of a CA record signs a certificate request.
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "extensions.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Signs a certificate request from a file with the private key of a CA record and writes the
// certificate to another file. The request and the extension options are read before the database
// is opened, and the database is closed again before the output is written. The command inserts
// and updates no record, so the PEM file is where the new certificate is kept. A certificate that
// would outlive its CA is still issued, with a warning.
const FlagOption kCaExtension{"ca-extension"};
const FlagOption kNoCopyExtensions{"no-copy-extensions"};

// Without --days a certificate is valid for a year, but never past its CA:
// the whole days the CA has left, at least one.
int64_t defaultSignDays(X509* caCert) {
  // Division drops the part day: 100 days and 23 hours left give 100. For a CA that expired ten
  // days ago this is -10, which the lower limit below turns into 1.
  const int64_t left = (timeOf(X509_get0_notAfter(caCert)) - now()) / 86400;
  return std::max<int64_t>(1, std::min<int64_t>(365, left));
}

int run(Context& c, const Options& o) {
  if (o[opt::ca].empty()) throw UsageError("'sign' needs --ca LABEL");
  if (o[opt::request].empty()) throw UsageError("'sign' needs --request REQ.pem");
  if (o[opt::out].empty()) throw UsageError("'sign' needs --out CERT.pem");
  c.step("read request", o[opt::request]);
  const ZEFBuffer requestDER = firstDER(readInputFile(o[opt::request]), "CERTIFICATE REQUEST", "request");
  ZEFASNCertificationRequest checked;
  // This object is not used again; the bytes are decoded here once before OpenSSL gets them.
  ZEFASNUtility::setDEREncoding(checked, requestDER);  // strict DER first
  ReqPtr req = toX509Req(requestDER);
  const ExtensionSet overrides = extensionsFromOptions(o);
  // Either flag asks for a CA certificate; the two are treated alike from here on.
  const bool caExtension = o[kCaExtension] || o[opt::caConstraint];

  auto db = openDatabase(c, o, false);
  c.step("sign with " + quoted(o[opt::ca]) + " in", db->keyFile());
  std::unique_ptr<ZEFASNKeyRecord> ca = requireKey(db->manager(), o[opt::ca]);
  // A record may hold a certificate without a key, which is of no use for signing, so this is
  // settled before decryptKey is called.
  if (!ca->hasPrivateKey()) failNoPrivateKey(__LINE__, o[opt::ca], "; a CA record needs its key to sign");
  CertPtr caCert = toX509(ca->getCertificate().getEncoded());
  // Declared outside the block so that the certificate outlives the key that signs it.
  CertPtr issued;
  {
    // The clear key lives only in OpenSSL's key object, freed at the end of
    // this block; the clear PKCS #8 bytes wiped themselves inside decryptKey.
    KeyPtr caKey = decryptKey(ca->getPrivateKey(), db->password());
    // An explicit --days is passed on as given: with 100 days left on the CA, --days 400 asks for
    // 400, while leaving it out asks for 100. The last argument turns the flag round, so
    // extensions are copied from the request unless the user says no.
    issued = signRequest(caKey.get(), caCert.get(), req.get(), o[opt::days].value_or(defaultSignDays(caCert.get())),
                         caExtension, &overrides, !o[kNoCopyExtensions]);
  }
  // All that is still needed is held in issued and caCert, so the tables need not stay open while
  // the file is written.
  db->close();

  const ZEFBuffer der = derOf(issued.get());
  c.step("write certificate", o[opt::out]);
  writeOutputFile(c, o[opt::out], ZEFASNUtility::encodePEM(der, "CERTIFICATE"), false);
  const int64_t notAfter = timeOf(X509_get0_notAfter(issued.get()));
  const int64_t caNotAfter = timeOf(X509_get0_notAfter(caCert.get()));
  // Reached with a --days beyond the CA's end or through the one-day minimum. The warning goes to
  // standard error, apart from the result, and does not change the exit status.
  if (notAfter > caNotAfter) {
    std::cerr << "zefkeydb: warning: the certificate outlives its CA " << quoted(o[opt::ca]) << " (not after "
              << formatTime(caNotAfter) << ")\n";
  }
  Json j = Json::object();
  j.set("action", "signed");
  j.set("ca", o[opt::ca]);
  j.set("file", o[opt::out]);
  j.set("subject", nameText(X509_get_subject_name(issued.get())));
  j.set("issuer", nameText(X509_get_issuer_name(issued.get())));
  j.set("serial", serialHex(X509_get0_serialNumber(issued.get())));
  j.set("notAfter", formatTime(notAfter));
  j.set("caExtension", caExtension);
  emit(c, o, j,
       "signed " + nameText(X509_get_subject_name(issued.get())) + " with " + quoted(o[opt::ca]) + " (serial " +
           serialHex(X509_get0_serialNumber(issued.get())) + ", not after " + formatTime(notAfter) + "); written to " +
           o[opt::out] + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl signCommand{
    "sign",
    "sign --db BASE --ca LABEL --request REQ.pem --out CERT.pem [--days N] [EXTENSIONS] [--no-copy-extensions] "
    "[--force]",
    "the key of a CA record signs a certificate request",
    {&opt::db, &opt::ca, &opt::request, &opt::out, &opt::days, &kCaExtension, &opt::san, &opt::keyUsage,
     &opt::extKeyUsage, &opt::caConstraint, &opt::pathLen, &kNoCopyExtensions, &opt::force},
    "\n  --ca LABEL            the key record of the CA (certificate with basicConstraints CA:TRUE and a key)\n"
    "  --request REQ.pem     the PKCS #10 request (PEM or DER); its own signature must verify\n"
    "  --out CERT.pem        the new certificate\n"
    "  --days N              validity in days (default 365, and never past the CA's not-after)\n"
    "  --force               replace CERT.pem when it exists\n"
    "  --ca-extension        make a CA certificate (basicConstraints CA:TRUE, keyCertSign, cRLSign)\n"
    "  --ca-constraint       the same as --ca-extension\n"
    "  --path-len N          with --ca-constraint: at most N CAs below this one\n"
    "  --san LIST            subjectAltName instead of the request's, as DNS:a.example,IP:192.0.2.1,\n"
    "                        email:x@a.example,URI:...\n"
    "  --key-usage LIST      keyUsage instead of the default: digitalSignature,keyEncipherment,keyAgreement,...\n"
    "  --ext-key-usage LIST  extendedKeyUsage instead of the request's: serverAuth,clientAuth,codeSigning,\n"
    "                        emailProtection,timeStamping,OCSPSigning or dotted OIDs\n"
    "  --no-copy-extensions  take neither subjectAltName nor extendedKeyUsage from the request\n",
    0,
    run,
    false};

}  // namespace zefkeydb
