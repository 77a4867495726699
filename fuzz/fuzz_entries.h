// Entry functions shared by the libFuzzer targets and by the corpus replay
// of the test suite. Each feeds one input to a decoder; refusals
// (ZEFException) are expected, anything else escaping, a crash or a broken
// invariant is a finding. Invariants checked on accepted input: re-encoding
// gives back the input byte for byte, and the accessors and dumps run.
#ifndef ZEF_FUZZ_FUZZ_ENTRIES_H
#define ZEF_FUZZ_FUZZ_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "zef/zefasn.h"
#include "zef/zefder.h"
#include "zef/zefexception.h"

namespace zeffuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Accepted input must come back unchanged from encode().
inline void requireSameEncoding(const ZEFASNObject& o, const uint8_t* data, size_t size) {
  const ZEFBuffer der = o.getDER();
  require(der.getLength() == size && (size == 0 || std::memcmp(der.getData(), data, size) == 0),
          "re-encoding differs from the input");
}

inline void runDER(const uint8_t* data, size_t size) {
  try {
    zef_der::checkEncoding(data, size);
  } catch (const ZEFException&) {
    return;
  }
  // A well-formed encoding also reads element by element.
  ZEFDERReader in(data, size);
  const ZEFDERElement e = in.read();
  require(e.size() == size && in.atEnd(), "checked element does not span the input");
}

inline void runCertificate(const uint8_t* data, size_t size) {
  ZEFASNCertificate cert;
  try {
    cert.decode(data, size);
  } catch (const ZEFException&) {
    return;
  }
  requireSameEncoding(cert, data, size);
  (void)cert.getSubject().toString();
  (void)cert.getIssuer().toString();
  (void)cert.getSerialNumber().toDecimal();
  (void)cert.getTBSCertificate().getDER();
  (void)cert.getSignatureValue().getBits();
  (void)cert.getSubjectPublicKeyInfo().getDER();
  (void)cert.getNotBefore();
  (void)cert.getNotAfter();
  const ZEFASNIssuerAndSerialNumber ias = ZEFASNUtility::getIssuerAndSerialNumber(cert);
  const ZEFASNIssuerAndSerialNumber rebuilt(cert.getIssuer(), cert.getSerialNumber());
  require(ias.getEncoded() == rebuilt.getEncoded(), "IssuerAndSerialNumber differs from its parts");
}

inline void runCRL(const uint8_t* data, size_t size) {
  ZEFASNCertificateList crl;
  try {
    crl.decode(data, size);
  } catch (const ZEFException&) {
    return;
  }
  requireSameEncoding(crl, data, size);
  (void)crl.getIssuer().toString();
  (void)crl.getTBSCertList().getDER();
  (void)crl.getSignatureValue().getUnusedBits();
  (void)crl.getThisUpdate();
  (void)crl.getNextUpdate();
}

inline void runRequest(const uint8_t* data, size_t size) {
  ZEFASNCertificationRequest request;
  try {
    request.decode(data, size);
  } catch (const ZEFException&) {
    return;
  }
  requireSameEncoding(request, data, size);
  (void)request.getSubject().toString();
  (void)request.getSubjectPublicKeyInfo().getDER();
}

template <class Record>
void runRecord(const uint8_t* data, size_t size) {
  Record record;
  try {
    ZEFASNUtility::setDEREncoding(record, data, size);
  } catch (const ZEFException&) {
    return;
  }
  requireSameEncoding(record, data, size);
  std::ostringstream dump;
  record.dump(dump);
  Record copy;
  ZEFASNUtility::setDEREncoding(copy, ZEFASNUtility::getDEREncoding(record));
  require(copy.getDER() == record.getDER(), "decoded copy encodes differently");
}

struct Target {
  const char* name;
  void (*run)(const uint8_t*, size_t);
};

// Target names are also the directories of the seed corpus (fuzz/corpus/<name>).
inline const Target* targets(size_t& count) {
  static const Target kTargets[] = {
      {"der", runDER},
      {"certificate", runCertificate},
      {"crl", runCRL},
      {"request", runRequest},
      {"keyrecord", runRecord<ZEFASNKeyRecord>},
      {"keypairrecord", runRecord<ZEFASNKeyPairRecord>},
      {"crlrecord", runRecord<ZEFASNCRLRecord>},
  };
  count = sizeof kTargets / sizeof kTargets[0];
  return kTargets;
}

inline const Target* findTarget(const char* name) {
  size_t count = 0;
  const Target* t = targets(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(t[i].name, name) == 0) return &t[i];
  }
  return nullptr;
}

}  // namespace zeffuzz

#endif  // ZEF_FUZZ_FUZZ_ENTRIES_H
