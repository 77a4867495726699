// The plug-in as a host sees it: loaded by registry name through the
// toolkit, driven only through ZEFDBManager. This program links the toolkit
// and nothing of the plug-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "testsupport.h"
#include "zef/zef.h"
#include "zef/zefdbcount.h"
#include "zef/zeferrors.h"

namespace {

// Loads the database plug-in by this name and checks it from the host's side: its tables,
// exceptions, exported symbols, trace line and file locking. A Loaded object keeps the library in
// memory for a block, its factory turns connection data into a ZEFDBManager, and records built
// from a generated PKI go in and out through that manager. Managers have to be destroyed before
// the Loaded they came from, so each test declares the Loaded first. The PKI is shared by the
// suite, while each test gets a fresh directory and database name.
const char kRegistryName[] = "zef8dbfl";

std::string pluginFile() { return std::string(ZEF_LIB_DIR) + "/libzef8dbfl_64.so"; }

// Resolves symbolic links, so two spellings of one file compare equal. A path that cannot be
// resolved gives an empty string.
std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// One use of the loaded plug-in for the extent of a block.
class Loaded {
 public:
  Loaded() : factory(ZEFLibraryManager::loadLibrary(kRegistryName)) {}
  // Locals die in reverse order, so a manager declared after the Loaded is gone before its code is
  // unmapped. A copy would unload a second time, which is why copying is deleted.
  ~Loaded() { ZEFLibraryManager::unloadLibrary(kRegistryName); }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  // Points into the library, so it must not be called once this object is gone.
  ZEFLibraryFunction factory;
};

ZEFPasswordEncryptor password(const char* text) { return ZEFPasswordEncryptor(ZEFString(text)); }

ZEFBuffer bufferOf(const std::string& bytes) { return ZEFBuffer(bytes.data(), bytes.size()); }

// T cannot be deduced from the argument, so callers name the ASN.1 type they expect the DER bytes
// to hold.
template <class T>
T decoded(const std::string& der) {
  T object;
  ZEFASNUtility::setDEREncoding(object, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  return object;
}

// Takes the base record type, so one helper serves keys, key pairs and CRLs.
std::string labelOf(const ZEFASNRecord& r) { return r.getLabel().getValue().str(); }

class PluginTest : public ::testing::Test {
 protected:
  // Made once for the suite because the tests only read these files; what they change lives in the
  // per-test dir.
  static void SetUpTestSuite() {
    pkiDir = new zeftest::TempDir;
    pki = zeftest::makePki(pkiDir->path());
  }
  static void TearDownTestSuite() {
    delete pkiDir;
    pkiDir = nullptr;
  }

  // The three suffixes are added to base, so the key table of hostdb is the file hostdb.keydb. The
  // defaults suit a test that writes; the locking and password tests override them.
  ZEFDBConnectInfo::FILE fileInfo(int connectType, int accessMode = ZEFDBConnectInfo::ReadWrite,
                                  const ZEFPasswordEncryptor& pw = password("host secret")) const {
    return ZEFDBConnectInfo::FILE(ZEFConstString(base), pw, connectType, accessMode, ZEFConstString(".keydb"),
                                  ZEFConstString(".rdb"), ZEFConstString(".crl"));
  }

  // The factory takes and returns plain pointers, hence the casts. The result belongs to the
  // caller, and the unique_ptr disconnects when it goes. If the factory throws, the exception
  // passes through and there is nothing to free.
  static std::unique_ptr<ZEFDBManager> make(ZEFLibraryFunction factory, const ZEFDBConnectInfo& info) {
    return std::unique_ptr<ZEFDBManager>(static_cast<ZEFDBManager*>(factory(const_cast<ZEFDBConnectInfo*>(&info))));
  }

  // Leaves the record identifier unset, because insertKey fills it in. The private key is
  // encrypted under keyPassphrase, which is separate from the password that opens the database.
  ZEFASNKeyRecord keyRecord(const std::string& certPath, const std::string& keyPath, const char* label) const {
    ZEFASNKeyRecord r;
    r.setLabel(ZEFASNLabelString(ZEFString(label)));
    r.setCertificate(decoded<ZEFASNCertificate>(zeftest::pemFileToDER(certPath, "CERTIFICATE")));
    r.setPrivateKey(ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(zeftest::readFile(keyPath)), keyPassphrase));
    return r;
  }

  static zeftest::TempDir* pkiDir;
  static zeftest::Pki pki;
  const ZEFPasswordEncryptor keyPassphrase = password("key passphrase");
  zeftest::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::string base = dir.file("hostdb");
};

zeftest::TempDir* PluginTest::pkiDir = nullptr;
zeftest::Pki PluginTest::pki;

TEST_F(PluginTest, HostDrivesEveryTableThroughTheLoadedPlugin) {
  Loaded plugin;
  ASSERT_NE(plugin.factory, nullptr);
  // The registry must hand out the same factory that loading returned.
  EXPECT_EQ(ZEFLibraryManager::findLibEntry(kRegistryName), plugin.factory);
  EXPECT_EQ(canonical(ZEFLibraryManager::loadedPath(kRegistryName)), canonical(pluginFile()));

  const ZEFASNCertificate caCert = decoded<ZEFASNCertificate>(zeftest::pemFileToDER(pki.caCert, "CERTIFICATE"));
  const ZEFASNCertificate leafCert = decoded<ZEFASNCertificate>(zeftest::pemFileToDER(pki.leafCert, "CERTIFICATE"));
  const ZEFASNCertificateList crlObject = decoded<ZEFASNCertificateList>(zeftest::pemFileToDER(pki.crl, "X509 CRL"));
  const ZEFASNCertificationRequest request =
      decoded<ZEFASNCertificationRequest>(zeftest::pemFileToDER(pki.request, "CERTIFICATE REQUEST"));

  auto db = make(plugin.factory, fileInfo(ZEFDBConnectInfo::CreateV4));
  ASSERT_TRUE(db->isKindOf("FileDBManager"));
  EXPECT_EQ(db->getDBVersion(), 4);

  ZEFASNKeyRecord ca = keyRecord(pki.caCert, pki.caKey, "ca");
  ZEFASNKeyRecord leaf = keyRecord(pki.leafCert, pki.leafKey, "leaf");
  db->insertKey(ca);
  db->insertKey(leaf);
  // The insertion wrote the identifier back into the caller's record: ca went in first, so leaf is
  // number 2.
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(leaf.getRecordID()), 2u);

  ZEFASNKeyPairRecord pair;
  pair.setLabel(ZEFASNLabelString(ZEFString("pending")));
  // The getters return references into the record, so these assignments fill pair itself.
  pair.getKeyPair().getRequest() = request;
  pair.getKeyPair().getPrivateKey() =
      ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(zeftest::readFile(pki.requestKey)), keyPassphrase);
  db->insertKeyPair(pair);

  ZEFASNCRLRecord crl;
  crl.setLabel(ZEFASNLabelString(ZEFString("ca crl")));
  crl.setCRL(crlObject);
  db->insertCRL(crl);

  // A lookup that must find exactly one record. It returns a raw pointer that the caller has to
  // delete, and label tells which record it should be.
  struct UniqueCase {
    const char* name;
    std::function<ZEFASNRecord*()> lookup;
    const char* label;
  };
  // Kept apart from leaf, which is renamed further down; the old label is needed then to show that
  // it no longer matches.
  const ZEFASNLabelString leafLabel(ZEFString("leaf"));
  // The lambdas capture by reference and run in the loop below, so they see the records as
  // inserted, before the update and the deletions.
  const std::vector<UniqueCase> unique = {
      {"key by id", [&] { return db->getKeyByIndex(ZEFDBKeyKind::RecordID, leaf.getRecordID()); }, "leaf"},
      {"key by label", [&] { return db->getKeyByIndex(ZEFDBKeyKind::Label, leafLabel); }, "leaf"},
      {"key by signature", [&] { return db->getKeyByIndex(ZEFDBKeyKind::Signature, caCert.getSignatureValue()); },
       "ca"},
      {"key by tbsCertificate",
       [&] { return db->getKeyByIndex(ZEFDBKeyKind::TBSCertificate, leafCert.getTBSCertificate()); }, "leaf"},
      {"key by issuer and serial",
       [&] {
         // No single field holds this key, so it is built from the certificate's issuer and serial
         // number.
         return db->getKeyByIndex(ZEFDBKeyKind::IssuerAndSerialNumber,
                                  ZEFASNUtility::getIssuerAndSerialNumber(leafCert));
       },
       "leaf"},
      {"key pair by id", [&] { return db->getKeyPairByIndex(ZEFDBKeyPairKind::RecordID, pair.getRecordID()); },
       "pending"},
      {"key pair by label", [&] { return db->getKeyPairByIndex(ZEFDBKeyPairKind::Label, pair.getLabel()); }, "pending"},
      {"key pair by public key",
       [&] { return db->getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, request.getSubjectPublicKeyInfo()); },
       "pending"},
      {"crl by id", [&] { return db->getCRLByIndex(ZEFDBCRLKind::RecordID, crl.getRecordID()); }, "ca crl"},
      {"crl by label", [&] { return db->getCRLByIndex(ZEFDBCRLKind::Label, crl.getLabel()); }, "ca crl"},
      {"crl by signature", [&] { return db->getCRLByIndex(ZEFDBCRLKind::Signature, crlObject.getSignatureValue()); },
       "ca crl"},
      {"crl by tbsCertList", [&] { return db->getCRLByIndex(ZEFDBCRLKind::TBSCertList, crlObject.getTBSCertList()); },
       "ca crl"},
  };
  for (const UniqueCase& c : unique) {
    SCOPED_TRACE(c.name);
    // Takes ownership at once, so the record is freed even when the assertion leaves the test.
    std::unique_ptr<ZEFASNRecord> r(c.lookup());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(labelOf(*r), c.label);
  }

  // A lookup that can match several records; only the number found is checked.
  struct MultiCase {
    const char* name;
    std::function<size_t()> lookup;
    size_t count;
  };
  // Fills the key parameter for the All kinds, which select without a value.
  const ZEFASNInteger unused;
  const std::vector<MultiCase> multi = {
      {"all keys",
       [&] { return std::unique_ptr<ZEFASNKeyRecordContainer>(db->getKeyByIndex(ZEFDBKeyKind::All, unused))->size(); },
       2},
      {"keys by subject",
       [&] {
         // With this kind the call yields a container instead of a single record. The temporary
         // unique_ptr frees it once size() has been read.
         return std::unique_ptr<ZEFASNKeyRecordContainer>(
                    db->getKeyByIndex(ZEFDBKeyKind::SubjectName, leafCert.getSubject()))
             ->size();
       },
       1},
      {"keys by public key",
       [&] {
         return std::unique_ptr<ZEFASNKeyRecordContainer>(
                    db->getKeyByIndex(ZEFDBKeyKind::SubjectPublicKeyInfo, caCert.getSubjectPublicKeyInfo()))
             ->size();
       },
       1},
      {"all key pairs",
       [&] {
         return std::unique_ptr<ZEFASNKeyPairRecordContainer>(db->getKeyPairByIndex(ZEFDBKeyPairKind::All, unused))
             ->size();
       },
       1},
      {"all crls",
       [&] { return std::unique_ptr<ZEFASNCRLRecordContainer>(db->getCRLByIndex(ZEFDBCRLKind::All, unused))->size(); },
       1},
      {"crls by issuer",
       [&] {
         return std::unique_ptr<ZEFASNCRLRecordContainer>(
                    db->getCRLByIndex(ZEFDBCRLKind::IssuerName, crlObject.getIssuer()))
             ->size();
       },
       1},
      {"count keys by subject",
       [&] { return size_t{db->getKeyCountByIndex(ZEFDBKeyKind::SubjectName, caCert.getSubject())}; }, 1},
      {"count crls by label", [&] { return size_t{db->getCRLCountByIndex(ZEFDBCRLKind::Label, crl.getLabel())}; }, 1},
  };
  for (const MultiCase& c : multi) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(), c.count);
  }

  // Iteration hands back the records in file order.
  std::unique_ptr<ZEFDBIterator> it(db->getKeyIterator());
  std::vector<std::string> walked;
  // Each call advances the iterator and returns a record the caller must delete; null ends the
  // walk.
  while (ZEFASNKeyRecord* r = db->getKeyNextRecord(*it)) {
    walked.push_back(labelOf(*r));
    EXPECT_TRUE(r->hasPrivateKey());
    delete r;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"ca", "leaf"}));
  std::unique_ptr<ZEFDBIterator> pairs(db->getKeyPairIterator());
  std::unique_ptr<ZEFASNKeyPairRecord> firstPair(db->getKeyPairNextRecord(*pairs));
  ASSERT_NE(firstPair, nullptr);
  // Comparing the encodings shows that the request came back from the database byte for byte.
  EXPECT_EQ(firstPair->getKeyPair().getRequest().getEncoded(), request.getEncoded());
  EXPECT_EQ(db->getKeyPairNextRecord(*pairs), nullptr);

  // Update by signature: a new label, the same identifier.
  leaf.setLabel(ZEFASNLabelString(ZEFString("leaf renamed")));
  // The record is both the search key and the new content: its signature finds the stored entry,
  // whose label is then replaced. This works because the certificate in leaf has not changed.
  db->updateKeyByIndex(ZEFDBKeyKind::Signature, leaf);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(leaf.getRecordID()), 2u);
  EXPECT_EQ(db->getKeyCountByIndex(ZEFDBKeyKind::Label, leafLabel), 0u);
  EXPECT_EQ(db->getKeyCountByIndex(ZEFDBKeyKind::Label, leaf.getLabel()), 1u);

  // The CRL deletion returns how many records went, while the key deletion returns whether there
  // was one. That is why deleting ca a second time gives false.
  EXPECT_EQ(db->deleteCRLByIndex(ZEFDBCRLKind::IssuerName, crlObject.getIssuer()), 1u);
  EXPECT_TRUE(db->deleteKeyByIndex(ZEFDBKeyKind::RecordID, ca.getRecordID()));
  EXPECT_FALSE(db->deleteKeyByIndex(ZEFDBKeyKind::RecordID, ca.getRecordID()));

  // Properties, and a duplicate that shares them.
  EXPECT_EQ(db->getDBLabel(), ZEFString(base + ".keydb"));
  db->setDBLabel("host keys");
  std::unique_ptr<ZEFDBManager> twin(db->duplicate());
  EXPECT_EQ(twin->getDBLabel(), ZEFString("host keys"));
  EXPECT_EQ(twin->getKeyCountByIndex(ZEFDBKeyKind::Label, leaf.getLabel()), 1u);
  // Set through db after twin was made, so reading it through twin shows that the two share state
  // and twin is no snapshot.
  db->setDBPasswordExpirationTime(4102444800u);
  EXPECT_EQ(twin->getDBPasswordExpirationTime(), 4102444800u);
  EXPECT_FALSE(twin->hasDBPasswordExpired());
  // The last argument replaces the expiration time set above, which is why the reopened database
  // reports 0.
  db->setDBPassword(password("host secret"), password("rotated secret"), 0);
  // Both managers must go before the reopening below, because compaction waits for the last
  // disconnect.
  twin.reset();
  db.reset();

  // The discarded manager would disconnect at once; reaching the next line at all means the old
  // password was accepted.
  try {
    make(plugin.factory, fileInfo(ZEFDBConnectInfo::OpenV4));
    ADD_FAILURE() << "the old password still opens the database";
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getError(), zef_err::kWrongPassword);
  }
  auto again =
      make(plugin.factory, fileInfo(ZEFDBConnectInfo::OpenV4, ZEFDBConnectInfo::ReadWrite, password("rotated secret")));
  EXPECT_TRUE(again->isCRLEnabled());
  // Two keys were inserted and ca was deleted. Without compaction its slot would still count and
  // this would be 2.
  EXPECT_EQ(again->getKeyCountByIndex(ZEFDBKeyKind::All, unused), 1u);  // compacted at the last disconnect
  EXPECT_EQ(again->getDBPasswordExpirationTime(), 0u);
}

// The record count from the indexes: records in use only (a deleted slot
// still counts as a slot until compaction), and the entry's refusals.
TEST_F(PluginTest, RecordsInUseEntryCountsFromTheIndexes) {
  Loaded plugin;
  // findSymbol gives an untyped address, so the cast has to match the entry's real signature; the
  // compiler cannot check it.
  auto inUse = reinterpret_cast<ZEFDBRecordsInUseFunction>(
      ZEFLibraryManager::findSymbol(kRegistryName, kZEFDBRecordsInUseSymbol));
  ASSERT_NE(inUse, nullptr);
  auto db = make(plugin.factory, fileInfo(ZEFDBConnectInfo::CreateV4));
  ZEFASNKeyRecord ca = keyRecord(pki.caCert, pki.caKey, "ca");
  ZEFASNKeyRecord leaf = keyRecord(pki.leafCert, pki.leafKey, "leaf");
  db->insertKey(ca);
  db->insertKey(leaf);
  ASSERT_TRUE(db->deleteKeyByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString("ca"))));

  // Starts at a value no table here can have, so a call that succeeds without writing the count is
  // noticed.
  uint32_t count = 99;
  EXPECT_EQ(inUse(db.get(), 0, &count), 0);
  // Two insertions less one deletion leave 1 record in use, while the All count below still gives
  // 2 because it includes the deleted slot.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(db->getKeyCountByIndex(ZEFDBKeyKind::All, ZEFASNInteger(0)), 2u);
  // Nothing was inserted into this table, so success with a count of 0 is expected and not a
  // refusal.
  EXPECT_EQ(inUse(db.get(), 2, &count), 0);
  EXPECT_EQ(count, 0u);
  // This entry reports errors by its return value and not by an exception. Tables 3 and -1 lie
  // just outside the accepted range, and the null manager and null count are refused with the same
  // code.
  struct Refusal {
    ZEFDBManager* manager;
    int table;
    uint32_t* count;
    long code;
  } refusals[] = {
      {nullptr, 0, &count, zef_err::kInvalidArgument},
      {db.get(), 3, &count, zef_err::kInvalidArgument},
      {db.get(), -1, &count, zef_err::kInvalidArgument},
      {db.get(), 0, nullptr, zef_err::kInvalidArgument},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(inUse(r.manager, r.table, r.count), r.code) << r.table;
}

TEST_F(PluginTest, FactoryRefusesNullAcrossTheLibraryBoundary) {
  Loaded plugin;
  try {
    // The exception is thrown inside the library and caught here, so this also checks that it
    // unwinds across the boundary with its error, message and source path intact.
    plugin.factory(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getError(), zef_err::kInvalidArgument);
    EXPECT_EQ(e.getMessage(), "args cannot be NULL");
    EXPECT_EQ(e.getSourcePath(), "./dbfile/src/dbfileglobal");
  }
}

// The exception classes' typeinfo and vtables live in the toolkit library
// alone: what the plug-in throws is the host's ZEFDBException, whichever base
// the host catches it by.
TEST_F(PluginTest, HostCatchesThePluginsExceptionByItsBases) {
  Loaded plugin;
  auto info = fileInfo(ZEFDBConnectInfo::OpenV4);  // no such database
  try {
    make(plugin.factory, info);
    ADD_FAILURE() << "no exception";
  } catch (const ZEFException& e) {
    // typeid looks at the dynamic type because e is a reference to a polymorphic class; catching
    // by value would slice it down to ZEFException.
    EXPECT_EQ(typeid(e), typeid(ZEFDBException));
    EXPECT_NE(dynamic_cast<const ZEFDBException*>(&e), nullptr);
    EXPECT_EQ(e.getError(), zef_err::kFileOpen);
  }
  // A second attempt is needed because one throw reaches one handler; this one catches by the
  // standard base.
  try {
    make(plugin.factory, info);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(dynamic_cast<const ZEFDBException*>(&e), nullptr);
    EXPECT_NE(std::string(e.what()).find("574006"), std::string::npos) << e.what();
  }
}

TEST_F(PluginTest, UnloadingRemovesTheRegistryEntry) {
  {
    // The inner block ends the Loaded, so the checks after it see the registry once the library
    // has been unloaded.
    Loaded plugin;
    EXPECT_NE(ZEFLibraryManager::findLibEntry(kRegistryName), nullptr);
  }
  EXPECT_EQ(ZEFLibraryManager::findLibEntry(kRegistryName), nullptr);
  EXPECT_EQ(ZEFLibraryManager::loadedPath(kRegistryName), "");
}

TEST_F(PluginTest, LoadingTracesTheLibraryPath) {
  std::ostringstream out;
  // The default trace is shared by the whole process, so what is switched on here has to be
  // switched off again before the test ends.
  ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
  trace->setOutputStream(&out);
  trace->setComponentMask(zef_trace::kComponentToolkit);
  trace->setLevelMask(zef_trace::kLevelInfo);
  trace->setEnabled(true);
  {
    Loaded plugin;
    // Done while the plug-in is still loaded, so unloading adds no lines. The stream is detached
    // because out is a local and the trace would otherwise keep a dangling pointer.
    trace->setEnabled(false);
    trace->setOutputStream(nullptr);
  }
  // The plug-in's own line (the loader writes one of its own as well).
  const std::string wanted = canonical(pluginFile());
  bool found = false;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // Keeps only information lines from the plug-in's own source file. If there are several, the
    // last one decides found.
    if (line.find(" comp=0x1 level=0x1 ./dbfile/src/dbfileglobal:") == std::string::npos) continue;
    // The size check keeps the subtraction from wrapping round. The line must end in a space and
    // the path: for a path of 10 characters and a line of 50, the comparison starts at 39 and
    // covers the last 11.
    found = line.size() > wanted.size() &&
            line.compare(line.size() - wanted.size() - 1, std::string::npos, " " + wanted) == 0;
  }
  EXPECT_TRUE(found) << out.str();
}

TEST_F(PluginTest, LoadedFromNamesTheRealFileInFreshAllocations) {
  Loaded plugin;
  using LoadedFrom = char* (*)();
  auto loadedFrom = reinterpret_cast<LoadedFrom>(ZEFLibraryManager::findSymbol(kRegistryName, "zefdbfl_loaded_from"));
  ASSERT_NE(loadedFrom, nullptr);
  char* first = loadedFrom();
  char* second = loadedFrom();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both results are alive at this point, so distinct addresses show that each call allocates its
  // own string. The caller releases them with free.
  EXPECT_NE(first, second);
  EXPECT_EQ(std::string(first), canonical(pluginFile()));
  EXPECT_STREQ(first, second);
  std::free(first);
  std::free(second);

  // These two symbols are character arrays and not functions or pointers, so the symbol's address
  // is already the start of the text.
  auto sccs = static_cast<const char*>(ZEFLibraryManager::findSymbol(kRegistryName, "zefdbfl_SCCSInfo"));
  auto copyright = static_cast<const char*>(ZEFLibraryManager::findSymbol(kRegistryName, "zefdbfl_Copyright"));
  ASSERT_NE(sccs, nullptr);
  ASSERT_NE(copyright, nullptr);
  // This is the marker that the SCCS what utility searches binaries for.
  EXPECT_EQ(std::strncmp(sccs, "@(#)", 4), 0);
  EXPECT_NE(std::strchr(copyright, '\n'), nullptr);
}

TEST_F(PluginTest, LibraryExportsOnlyItsVersionedEntryPoints) {
  std::string out;
  ASSERT_EQ(zeftest::runCommand("nm -D --defined-only --with-symbol-versions '" + pluginFile() + "'", &out), 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // The symbol is the last column of an nm line, after the final space.
    const std::string symbol = line.substr(line.rfind(' ') + 1);
    if (symbol == "zef8") continue;  // the version's own definition
    const size_t at = symbol.find('@');
    ASSERT_NE(at, std::string::npos) << "unversioned: " << line;
    // A default version is written with two at signs and others with one, so both forms are
    // skipped. For zefdbfl_repair@@zef8, at is 14 and the version starts at 16.
    EXPECT_EQ(symbol.substr(symbol.find_first_not_of('@', at)), "zef8") << line;
    names.insert(symbol.substr(0, at));
  }
  // Comparing whole sets catches an extra export as well as a missing one, so a new entry point
  // has to be added here too.
  EXPECT_EQ(names, (std::set<std::string>{"zefdbfl_Copyright", "zefdbfl_SCCSInfo", "zefdbfl_beginBatch",
                                          "zefdbfl_endBatch", "zefdbfl_loaded_from", "zefdbfl_recordsInUse",
                                          "zefdbfl_repair", "zefdbfl_repairWithNewPassword"}));

  ASSERT_EQ(zeftest::runCommand("readelf -d '" + pluginFile() + "'", &out), 0) << out;
  // The loader replaces $ORIGIN with the library's own directory, so its dependencies are looked
  // for beside it. The brackets require it to be the entire search path.
  EXPECT_NE(out.find("[$ORIGIN]"), std::string::npos) << out;
}

// One end of a pipe pair to a child process that holds a connection.
struct Child {
  pid_t pid = -1;
  int ready = -1;    // the child writes 'y' once connected, 'n' when it failed
  int release = -1;  // the child disconnects and exits when this is written to
};

TEST_F(PluginTest, ProcessesKeepEachOtherOutUnlessBothOnlyRead) {
  struct Case {
    int childMode, parentMode;
    long code;  // 0: both connected
  };
  const std::vector<Case> cases = {
      {ZEFDBConnectInfo::ReadWrite, ZEFDBConnectInfo::ReadWrite, zef_err::kFileLocked},
      {ZEFDBConnectInfo::ReadWrite, ZEFDBConnectInfo::ReadOnly, zef_err::kFileLocked},
      {ZEFDBConnectInfo::ReadOnly, ZEFDBConnectInfo::ReadWrite, zef_err::kFileLocked},
      {ZEFDBConnectInfo::ReadOnly, ZEFDBConnectInfo::ReadOnly, 0},
  };
  // Loaded before the forks, so each child inherits the mapped library and can call the same
  // factory.
  Loaded plugin;
  {
    auto db = make(plugin.factory, fileInfo(ZEFDBConnectInfo::CreateV3));
    ZEFASNKeyRecord ca = keyRecord(pki.caCert, pki.caKey, "ca");
    db->insertKey(ca);
  }  // nothing of the database is open in this process when it forks

  // In each round the child connects first and reports, the parent then tries its own connection,
  // and only afterwards is the child released. The pipes enforce that order, so the outcome does
  // not depend on timing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.childMode) + "/" + std::to_string(c.parentMode));
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(toParent[0]);
      // While the child held this write end itself, its read below would never see end of file if
      // the parent went away.
      close(toChild[1]);
      char answer = 'y';
      ZEFDBManager* held = nullptr;
      // No exception may escape here, or the child would carry on as a second copy of the test
      // program.
      try {
        ZEFDBConnectInfo::FILE info = fileInfo(ZEFDBConnectInfo::OpenV3, c.childMode);
        held = static_cast<ZEFDBManager*>(plugin.factory(&info));
      } catch (...) {
        answer = 'n';
      }
      if (write(toParent[1], &answer, 1) != 1) _exit(2);
      char go;
      // Blocks with the connection held until the parent has made its attempt.
      if (read(toChild[0], &go, 1) != 1) _exit(3);
      delete held;
      // _exit skips exit handlers and the destructors of objects copied by the fork, which belong
      // to the parent.
      _exit(answer == 'y' ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 and fail the test instead of hanging it.
    close(toParent[1]);
    close(toChild[0]);
    char answer = 0;
    ASSERT_EQ(read(toParent[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    try {
      auto db = make(plugin.factory, fileInfo(ZEFDBConnectInfo::OpenV3, c.parentMode));
      // Fails when a refusal was expected. In the opposite case, a refusal where code is 0, the
      // comparison in the handler fails, because the error is not 0.
      EXPECT_EQ(c.code, 0) << "connected while the other process holds the files";
      EXPECT_EQ(db->getKeyCountByIndex(ZEFDBKeyKind::All, ZEFASNInteger()), 1u);
    } catch (const ZEFDBException& e) {
      EXPECT_EQ(e.getError(), c.code) << e.what();
      EXPECT_NE(e.getMessage(), "") << "the refusal names nothing";
    }

    const char go = 'g';
    EXPECT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    // Waiting for the child's exit makes sure its hold on the files is gone before the next case
    // starts.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(toParent[0]);
    close(toChild[1]);
  }
}

}  // namespace
