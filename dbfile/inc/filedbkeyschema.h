// FileDBKeySchema: the key table (certificates with their private keys), in
// a table file of type "X509KEY", declared once.
//
// Lookup kinds: unique 0 record identifier (INTEGER), 1 label, 2 certificate
// signature (BIT STRING), 3 to-be-signed certificate, 4 issuer and serial
// number; multi 0 every record, 1 subject name, 2 subject public key info.
// Every digest is SHA-1 of the DER of a part of the record's certificate.
#ifndef DBFILE_FILEDBKEYSCHEMA_H
#define DBFILE_FILEDBKEYSCHEMA_H

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "filedbkeymasterindex.h"
#include "filedbkeyrecordfields.h"
#include "filedbtableschema.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"
#include "zef/zefdbmanager.h"
#include "zef/zefder.h"
#include "zef/zeferrors.h"

struct FileDBKeySchema {
  using Record = ZEFASNKeyRecord;
  using Container = ZEFASNKeyRecordContainer;
  using Fields = FileDBKeyRecordFields;
  using MasterIndex = FileDBKeyMasterIndex;
  using Entry = KeyIndexEntry;

  static constexpr char kFileType[8] = {'X', '5', '0', '9', 'K', 'E', 'Y', '\0'};
  // Files of the old minor version are upgraded when opened read-write.
  static constexpr uint8_t kOldMinorVersion = 1;
  static constexpr uint8_t kCurrentMinorVersion = 2;

  // What a record's keys are taken from: the record, and for the
  // certificate's digests one SHA-1 over its parts' bytes in place. The
  // certificate and the digest are taken at the first digest, after the
  // label.
  class Source {
   public:
    Source(const ZEFAlgorithmFactory& factory, const ZEFASNKeyRecord& record) : factory_(factory), record_(record) {}

    ZEFBuffer label() { return ZEFDBUtility::asnToLabelBuffer(record_.getLabel()); }
    ZEFBuffer signature() { return digest({certificate().getPartBytes(Part::SignatureValue)}); }
    ZEFBuffer tbsCertificate() { return digest({certificate().getPartBytes(Part::TBSCertificate)}); }
    ZEFBuffer subjectName() { return digest({certificate().getPartBytes(Part::Subject)}); }
    ZEFBuffer subjectPublicKeyInfo() { return digest({certificate().getPartBytes(Part::SubjectPublicKeyInfo)}); }
    // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }:
    // its header, then the two parts as the certificate holds them.
    ZEFBuffer issuerAndSerialNumber() {
      const ZEFASNCertificate::Bytes issuer = certificate().getPartBytes(Part::Issuer);
      const ZEFASNCertificate::Bytes serial = certificate().getPartBytes(Part::SerialNumber);
      ZEFFastBuffer sequenceHeader;
      ZEFDERWriter::appendHeader(sequenceHeader, zef_der::kSequence, issuer.length + serial.length);
      return digest({{sequenceHeader.getData(), sequenceHeader.getLength()}, issuer, serial});
    }

   private:
    using Part = ZEFASNCertificate::Part;

    const ZEFASNCertificate& certificate() {
      if (certificate_ == nullptr) {
        const ZEFASNCertificate& cert = record_.getCertificate();
        sha1_ = factory_.makeSHA1();
        // The toolkit's own refusal, as for any digest it is asked for.
        if (!sha1_) ZEFDBUtility::getSHA1Digest(cert.getSignatureValue(), factory_);
        certificate_ = &cert;
      }
      return *certificate_;
    }
    ZEFBuffer digest(std::initializer_list<ZEFASNCertificate::Bytes> parts) {
      sha1_->reset();
      for (const ZEFASNCertificate::Bytes& b : parts) sha1_->update(b.data, b.length);
      return sha1_->finish();
    }

    const ZEFAlgorithmFactory& factory_;
    const ZEFASNKeyRecord& record_;
    const ZEFASNCertificate* certificate_ = nullptr;
    std::unique_ptr<ZEFDigest> sha1_;
  };

  using S = FileDBTableSchema;
  using Slot = S::Slot<&Fields::recordFlag, &Fields::recordID, &Fields::encoding, &Fields::label,
                       &Fields::issuerRecordID, &Fields::signatureHash, &Fields::unsignedCertHash,
                       &Fields::subjectNameHash, &Fields::subjectPublicKeyInfoHash, &Fields::issuerAndSerialNumberHash>;
  using Keys = S::Keys<
      S::Unique<ZEFDBKeyKind::Label, zef_err::kDuplicateLabel, &Fields::label, &Entry::label, &MasterIndex::labelIndex,
                &S::labelKey, &Source::label>,
      S::Unique<ZEFDBKeyKind::Signature, zef_err::kDuplicateSignature, &Fields::signatureHash, &Entry::signatureHash,
                &MasterIndex::signatureHashIndex, &S::digestKey<&ZEFDBUtility::downcastBitString>, &Source::signature>,
      S::Unique<ZEFDBKeyKind::TBSCertificate, zef_err::kDuplicateUnsignedCert, &Fields::unsignedCertHash,
                &Entry::unsignedCertHash, &MasterIndex::unsignedCertHashIndex,
                &S::digestKey<&ZEFDBUtility::downcastTBSCertificate>, &Source::tbsCertificate>,
      S::Multi<ZEFDBKeyKind::SubjectName, &Fields::subjectNameHash, &Entry::subjectNameHash,
               &MasterIndex::subjectNameHashIndex, &S::digestKey<&ZEFDBUtility::downcastX500name>,
               &Source::subjectName>,
      S::Multi<ZEFDBKeyKind::SubjectPublicKeyInfo, &Fields::subjectPublicKeyInfoHash, &Entry::subjectPublicKeyInfoHash,
               &MasterIndex::subjectPublicKeyInfoHashIndex, &S::digestKey<&ZEFDBUtility::downcastSubjectPublicKeyInfo>,
               &Source::subjectPublicKeyInfo>,
      S::Unique<ZEFDBKeyKind::IssuerAndSerialNumber, zef_err::kDuplicateIssuerSerial,
                &Fields::issuerAndSerialNumberHash, &Entry::issuerAndSerialNumberHash,
                &MasterIndex::issuerAndSerialNumberHashIndex,
                &S::digestKey<&ZEFDBUtility::downcastIssuerAndSerialNumber>, &Source::issuerAndSerialNumber>>;

  static_assert(ZEFDBKeyKind::RecordID == UniqueIndexKind{0} && ZEFDBKeyKind::All == MultiIndexKind{0},
                "kind 0 is the identifier map and every slot, not a key");
};

#endif  // DBFILE_FILEDBKEYSCHEMA_H
