// FileDBCRLSchema: the table of certificate revocation lists, in a table
// file of type "X509CRL", declared once.
//
// Lookup kinds: unique 0 record identifier, 1 label, 2 CRL signature (BIT
// STRING), 3 to-be-signed CRL; multi 0 every record, 1 issuer name (several
// CRLs may come from one issuer).
#ifndef DBFILE_FILEDBCRLSCHEMA_H
#define DBFILE_FILEDBCRLSCHEMA_H

#include <cstdint>

#include "filedbcrlmasterindex.h"
#include "filedbcrlrecordfields.h"
#include "filedbtableschema.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"
#include "zef/zefdbmanager.h"
#include "zef/zeferrors.h"

struct FileDBCRLSchema {
  using Record = ZEFASNCRLRecord;
  using Container = ZEFASNCRLRecordContainer;
  using Fields = FileDBCRLRecordFields;
  using MasterIndex = FileDBCRLMasterIndex;
  using Entry = CRLIndexEntry;

  static constexpr char kFileType[8] = {'X', '5', '0', '9', 'C', 'R', 'L', '\0'};
  // Files of the old minor version are upgraded when opened read-write.
  static constexpr uint8_t kOldMinorVersion = 0;
  static constexpr uint8_t kCurrentMinorVersion = 1;

  // What a record's keys are taken from: SHA-1 of parts of its CRL.
  class Source {
   public:
    Source(const ZEFAlgorithmFactory& factory, const ZEFASNCRLRecord& record) : factory_(factory), record_(record) {}

    ZEFBuffer label() { return ZEFDBUtility::asnToLabelBuffer(record_.getLabel()); }
    ZEFBuffer signature() { return ZEFDBUtility::getSHA1Digest(record_.getCRL().getSignatureValue(), factory_); }
    ZEFBuffer tbsCertList() { return ZEFDBUtility::getSHA1Digest(record_.getCRL().getTBSCertList(), factory_); }
    ZEFBuffer issuerName() { return ZEFDBUtility::getSHA1Digest(record_.getCRL().getIssuer(), factory_); }

   private:
    const ZEFAlgorithmFactory& factory_;
    const ZEFASNCRLRecord& record_;
  };

  using S = FileDBTableSchema;
  using Slot = S::Slot<&Fields::recordFlag, &Fields::recordID, &Fields::encoding, &Fields::label,
                       &Fields::signatureHash, &Fields::unsignedCRLHash, &Fields::issuerNameHash>;
  using Keys = S::Keys<
      S::Unique<ZEFDBCRLKind::Label, zef_err::kDuplicateLabel, &Fields::label, &Entry::label, &MasterIndex::labelIndex,
                &S::labelKey, &Source::label>,
      S::Unique<ZEFDBCRLKind::Signature, zef_err::kDuplicateSignature, &Fields::signatureHash, &Entry::signatureHash,
                &MasterIndex::signatureHashIndex, &S::digestKey<&ZEFDBUtility::downcastBitString>, &Source::signature>,
      S::Unique<ZEFDBCRLKind::TBSCertList, zef_err::kDuplicateUnsignedCRL, &Fields::unsignedCRLHash,
                &Entry::unsignedCRLHash, &MasterIndex::unsignedCRLHashIndex,
                &S::digestKey<&ZEFDBUtility::downcastTBSCertList>, &Source::tbsCertList>,
      S::Multi<ZEFDBCRLKind::IssuerName, &Fields::issuerNameHash, &Entry::issuerNameHash,
               &MasterIndex::issuerNameHashIndex, &S::digestKey<&ZEFDBUtility::downcastX500name>, &Source::issuerName>>;

  static_assert(ZEFDBCRLKind::RecordID == UniqueIndexKind{0} && ZEFDBCRLKind::All == MultiIndexKind{0},
                "kind 0 is the identifier map and every slot, not a key");
};

#endif  // DBFILE_FILEDBCRLSCHEMA_H
