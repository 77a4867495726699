// FileDBKeyPairSchema: the key-pair table (certificate requests with their
// keys), in a table file of type "X509KYP", declared once.
//
// Lookup kinds: unique 0 record identifier, 1 label, 2 subject public key
// info (a public key occurs at most once among the key pairs); multi 0 every
// record.
#ifndef DBFILE_FILEDBKEYPAIRSCHEMA_H
#define DBFILE_FILEDBKEYPAIRSCHEMA_H

#include <cstdint>

#include "filedbkeypairmasterindex.h"
#include "filedbkeypairrecordfields.h"
#include "filedbtableschema.h"
#include "zef/zefasn.h"
#include "zef/zefcrypto.h"
#include "zef/zefdbmanager.h"
#include "zef/zeferrors.h"

struct FileDBKeyPairSchema {
  using Record = ZEFASNKeyPairRecord;
  using Container = ZEFASNKeyPairRecordContainer;
  using Fields = FileDBKeyPairRecordFields;
  using MasterIndex = FileDBKeyPairMasterIndex;
  using Entry = KeyPairIndexEntry;

  static constexpr char kFileType[8] = {'X', '5', '0', '9', 'K', 'Y', 'P', '\0'};
  // Files of the old minor version are upgraded when opened read-write.
  static constexpr uint8_t kOldMinorVersion = 0;
  static constexpr uint8_t kCurrentMinorVersion = 1;

  // What a record's keys are taken from.
  class Source {
   public:
    Source(const ZEFAlgorithmFactory& factory, const ZEFASNKeyPairRecord& record)
        : factory_(factory), record_(record) {}

    ZEFBuffer label() { return ZEFDBUtility::asnToLabelBuffer(record_.getLabel()); }
    // SHA-1 of the subject public key info of the key pair the record carries.
    ZEFBuffer subjectPublicKeyInfo() {
      return ZEFDBUtility::getSHA1Digest(record_.getKeyPair().getSubjectPublicKeyInfo(), factory_);
    }

   private:
    const ZEFAlgorithmFactory& factory_;
    const ZEFASNKeyPairRecord& record_;
  };

  using S = FileDBTableSchema;
  using Slot = S::Slot<&Fields::recordFlag, &Fields::recordID, &Fields::encoding, &Fields::label,
                       &Fields::subjectPublicKeyInfoHash>;
  using Keys = S::Keys<
      S::Unique<ZEFDBKeyPairKind::Label, zef_err::kDuplicateLabel, &Fields::label, &Entry::label,
                &MasterIndex::labelIndex, &S::labelKey, &Source::label>,
      S::Unique<ZEFDBKeyPairKind::SubjectPublicKeyInfo, zef_err::kDuplicatePublicKey, &Fields::subjectPublicKeyInfoHash,
                &Entry::subjectPublicKeyInfoHash, &MasterIndex::subjectPublicKeyInfoHashIndex,
                &S::digestKey<&ZEFDBUtility::downcastSubjectPublicKeyInfo>, &Source::subjectPublicKeyInfo>>;

  static_assert(ZEFDBKeyPairKind::RecordID == UniqueIndexKind{0} && ZEFDBKeyPairKind::All == MultiIndexKind{0},
                "kind 0 is the identifier map and every slot, not a key");
};

#endif  // DBFILE_FILEDBKEYPAIRSCHEMA_H
