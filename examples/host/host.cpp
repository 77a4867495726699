// A host program of the key-database plug-in: it links only the toolkit
// library, loads the plug-in by its registry name and works through the
// abstract ZEFDBManager interface.
//
//   zefkeydb-example-host [DIR]
//
// makes a database in memory and one on disk (DIR/example.keydb, .reqdb and
// .crldb; DIR defaults to the current directory, the files must not exist
// yet), inserts a certificate into each, looks it up again by label and by
// subject name, and checks that the plug-in's refusal to create the database
// a second time reaches the host as a ZEFDBException. Exit status 0 when all
// of it works.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "zef/zef.h"

namespace {

// A self-signed certificate (CN=host.example, O=Example; EC P-256).
const char kCertificatePEM[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBqTCCAU+gAwIBAgIUdoIFYSA/mcPik11l0YluC/DHV8UwCgYIKoZIzj0EAwIw\n"
    "KTEVMBMGA1UEAwwMaG9zdC5leGFtcGxlMRAwDgYDVQQKDAdFeGFtcGxlMCAXDTI2\n"
    "MTIyNDIxMzAzNVoYDzIxMjYxMTMwMjEzMDM1WjApMRUwEwYDVQQDDAxob3N0LmV4\n"
    "YW1wbGUxEDAOBgNVBAoMB0V4YW1wbGUwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AARDZc51nB8RJqPMl0M1lmQQd6RQ1+MRP5OM7lf71NhV8D/cU5ZSzKZ/43837kVQ\n"
    "zcz4wlQK+F3BBSrbUaJPhDWRo1MwUTAdBgNVHQ4EFgQU5BbxpryweTI6lDTvFmOs\n"
    "PR7cfCMwHwYDVR0jBBgwFoAU5BbxpryweTI6lDTvFmOsPR7cfCMwDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAxYupV1YA4E2ifDBdybOVkAb+4rsH\n"
    "tWnpsC1S17K3uFcCIHpjzi3EmqRuPvtyH/sqO9aoYcox7hafE8nsHFAiqyBN\n"
    "-----END CERTIFICATE-----\n";

std::unique_ptr<ZEFDBManager> connect(ZEFLibraryFunction factory, ZEFDBConnectInfo& info) {
  return std::unique_ptr<ZEFDBManager>(static_cast<ZEFDBManager*>(factory(&info)));
}

// Inserts the certificate under a label and finds it again; false (with a
// message) when anything does not match.
bool insertAndLookUp(ZEFDBManager& db, const char* where) {
  ZEFASNCertificate certificate;
  ZEFASNUtility::setDEREncoding(certificate, ZEFASNUtility::decodePEM(kCertificatePEM, "CERTIFICATE").at(0));

  ZEFASNKeyRecord record;
  record.setLabel(ZEFASNLabelString(ZEFString("example host")));
  record.setCertificate(certificate);
  db.insertKey(record);  // the manager writes the record identifier it assigned

  std::unique_ptr<ZEFASNKeyRecord> byLabel(db.getKeyByIndex(ZEFDBKeyKind::Label, record.getLabel()));
  std::unique_ptr<ZEFASNKeyRecordContainer> bySubject(
      db.getKeyByIndex(ZEFDBKeyKind::SubjectName, certificate.getSubject()));
  if (!byLabel || !(byLabel->getRecordID() == record.getRecordID()) ||
      byLabel->getCertificate().getEncoded() != certificate.getEncoded() || bySubject->size() != 1) {
    (void)std::fprintf(stderr, "%s: the certificate was not found again\n", where);
    return false;
  }
  std::printf("%s: inserted and found '%s', record %s, subject %s\n", where, byLabel->getLabel().getValue().c_str(),
              byLabel->getRecordID().toDecimal().c_str(), byLabel->getCertificate().getSubject().toString().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    (void)std::fprintf(stderr, "usage: %s [DIR]\n", argv[0]);
    return 2;
  }
  const std::string base = std::string(argc == 2 ? argv[1] : ".") + "/example";
  try {
    ZEFLibraryFunction factory = ZEFLibraryManager::loadLibrary("zef8dbfl");  // libzef8dbfl_64.so
    std::printf("plug-in: %s\n", ZEFLibraryManager::loadedPath("zef8dbfl").c_str());
    ZEFPasswordEncryptor password(ZEFString("an example password"));

    // In memory: the database is an image in a string the host owns.
    ZEFString image;
    ZEFDBConnectInfo::STRING inMemory(ZEFConstString("example"), image, password, ZEFDBConnectInfo::CreateV4,
                                      ZEFDBConnectInfo::ReadWrite);
    inMemory.setVersion6Requested(true);
    if (!insertAndLookUp(*connect(factory, inMemory), "in memory")) return 1;

    // On disk: three files beside each other.
    ZEFDBConnectInfo::FILE onDisk(ZEFConstString(base), password, ZEFDBConnectInfo::CreateV4,
                                  ZEFDBConnectInfo::ReadWrite, ".keydb", ".reqdb", ".crldb");
    onDisk.setVersion6Requested(true);
    if (!insertAndLookUp(*connect(factory, onDisk), "on disk")) return 1;

    // A failure in the plug-in is a ZEFDBException the host catches.
    try {
      const std::unique_ptr<ZEFDBManager> again = connect(factory, onDisk);
      (void)std::fprintf(stderr, "creating %s.keydb a second time succeeded\n", base.c_str());
      return 1;
    } catch (const ZEFDBException& e) {
      if (e.getError() != zef_err::kFileExists) throw;
      std::printf("second create refused: %s\n", e.what());
    }

    // Reopened, the database still holds the record.
    ZEFDBConnectInfo::FILE reopen(ZEFConstString(base), password, ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadOnly,
                                  ".keydb", ".reqdb", ".crldb");
    std::unique_ptr<ZEFDBManager> db = connect(factory, reopen);
    if (db->getDBVersion() != 6 ||
        db->getKeyCountByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString("example host")) != 1) {
      (void)std::fprintf(stderr, "%s.keydb lost its record\n", base.c_str());
      return 1;
    }
    db.reset();
    ZEFLibraryManager::unloadLibrary("zef8dbfl");
    std::printf("ok\n");
    return 0;
  } catch (const ZEFException& e) {
    (void)std::fprintf(stderr, "%s:%d: %s\n", e.getSourcePath().c_str(), e.getLine(), e.what());
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}
