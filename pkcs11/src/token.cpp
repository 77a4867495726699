#include "token.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "zef/zefconnectinfo.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeflibrary.h"
#include "zef/zeftrace.h"

namespace zefpkcs11 {

namespace {
constexpr const char* kSource = "./pkcs11/src/token";
constexpr const char* kRegistryName = "zef8dbfl";
constexpr uint32_t kTraceComponent = 0x10;  // the module's own records
ZEFLibraryFunction g_factory = nullptr;
bool g_traceOurs = false;

using ManagerPtr = std::unique_ptr<ZEFDBManager>;
}  // namespace

void traceMessage(const std::string& text) {
  ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
  if (trace->takes(kTraceComponent, zef_trace::kLevelWarning)) {
    trace->write(kTraceComponent, kSource, __LINE__, zef_trace::kLevelWarning, text.data(), text.size());
    trace->flush();
  }
}

bool Plugin::load() {
  const char* traceFile = std::getenv("ZEFKEYDB_PKCS11_TRACE");
  if (traceFile != nullptr && *traceFile != '\0') {
    ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
    if (trace->setOutputFile(traceFile)) {
      trace->setComponentMask(zef_trace::kAll);
      trace->setLevelMask(zef_trace::kAll);
      trace->setEnabled(true);
      g_traceOurs = true;
    }
  }
  try {
    g_factory = ZEFLibraryManager::loadLibrary(kRegistryName);
    return true;
  } catch (const ZEFException& e) {
    traceMessage(std::string("the database plug-in cannot be loaded: ") + e.what());
    return false;
  } catch (...) {
    return false;
  }
}

void Plugin::unload() {
  if (g_factory != nullptr) {
    g_factory = nullptr;
    try {
      ZEFLibraryManager::unloadLibrary(kRegistryName);
    } catch (...) {
      // Nothing to give back then; C_Finalize does not fail for it.
    }
  }
  ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
  trace->flush();
  if (g_traceOurs) {
    trace->setEnabled(false);
    g_traceOurs = false;
  }
}

ZEFDBManager* Plugin::connect(const std::string& base, const ZEFPasswordEncryptor& password, bool readWrite) {
  if (g_factory == nullptr) throw ZEFException(kSource, __LINE__, zef_err::kLibraryLoad, "plug-in not loaded");
  ZEFDBConnectInfo::FILE info(base, password, ZEFDBConnectInfo::OpenV3,
                              readWrite ? ZEFDBConnectInfo::ReadWrite : ZEFDBConnectInfo::ReadOnly, ".keydb", ".reqdb",
                              ".crldb");
  return static_cast<ZEFDBManager*>(g_factory(&info));
}

bool Token::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

Token::Token(SlotConfig config, double waitSeconds) : config_(std::move(config)), waitSeconds_(waitSeconds) {}

std::string Token::keyFile() const { return config_.base + ".keydb"; }

bool Token::present() const {
  const int fd = ::open(keyFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool Token::writeProtected() const {
  // A commit rewrites the key file and may make files beside it.
  const std::string& base = config_.base;
  const size_t slash = base.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
  return ::access(keyFile().c_str(), W_OK) != 0 || ::access(dir.c_str(), W_OK | X_OK) != 0;
}

Token::Stamp Token::stamp() const {
  Stamp s;
  struct stat st {};
  if (::stat(keyFile().c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

ZEFDBManager* Token::connect(const ZEFPasswordEncryptor& password, bool readWrite, double waitSeconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      return Plugin::connect(config_.base, password, readWrite);
    } catch (const ZEFException& e) {
      if (e.getError() != zef_err::kFileLocked) throw;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= waitSeconds) throw;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.1, waitSeconds - elapsed)));
    }
  }
}

CK_RV Token::failure(const std::exception& e, const char* what) const {
  traceMessage(std::string(what) + " " + config_.base + ": " + e.what());
  return CKR_FUNCTION_FAILED;
}

void Token::read(const ZEFPasswordEncryptor& password, double waitSeconds) {
  const Stamp before = stamp();
  std::vector<KeyRecord> records;
  {
    ManagerPtr db(connect(password, false, waitSeconds));
    std::unique_ptr<ZEFDBIterator> it(db->getKeyIterator());
    for (;;) {
      std::unique_ptr<ZEFASNKeyRecord> r(db->getKeyNextRecord(*it));
      if (!r) break;
      KeyRecord k;
      k.id = ZEFDBUtility::asnToRecordID(r->getRecordID());
      k.label = r->getLabel().getValue().str();
      k.flags = r->getFlags();
      const ZEFBuffer& der = r->getCertificate().getEncoded();
      k.certificate.assign(der.getData(), der.getData() + der.getLength());
      k.hasKey = r->hasPrivateKey();
      if (k.hasKey) k.key = r->getPrivateKey();
      records.push_back(std::move(k));
    }
  }  // the manager goes here: no hold is kept
  std::vector<Object> objects;
  const bool modifiable = !writeProtected();
  for (const KeyRecord& r : records) {
    try {
      std::vector<Object> o = objectsOf(r, loggedIn_, modifiable);
      objects.insert(objects.end(), std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
    } catch (const ZEFException& e) {
      traceMessage("record " + std::to_string(r.id) + " of " + config_.base + " is not shown: " + e.what());
    }
  }
  records_ = std::move(records);
  objects_ = std::move(objects);
  byHandle_.clear();
  for (size_t i = 0; i < objects_.size(); ++i) byHandle_[objects_[i].handle] = i;
  stamp_ = before;
  read_ = true;
}

void Token::refresh() {
  if (read_ && stamp() == stamp_) return;
  // With objects in memory a held database is not waited for: what was read
  // serves until the holder lets go, and the next call reads again.
  const double wait = read_ ? 0 : waitSeconds_;
  try {
    if (loggedIn_) {
      read(password_, wait);
    } else {
      try {
        read(ZEFDBDefaults::defaultDBPassword(), wait);
      } catch (const ZEFException& e) {
        if (e.getError() != zef_err::kWrongPassword) throw;
        // Protected by a password of its own: nothing is public before login.
        records_.clear();
        objects_.clear();
        byHandle_.clear();
        stamp_ = stamp();
        read_ = true;
      }
    }
  } catch (const ZEFException& e) {
    if (loggedIn_ && e.getError() == zef_err::kWrongPassword) {
      // The password was changed: the PIN no longer opens the database.
      traceMessage("the password of " + config_.base + " has changed; logged out");
      logout();
      refresh();
      return;
    }
    const CK_RV rv = failure(e, "reading");
    if (!read_) throw CkError{rv};
    // What was read before stays in use until the files can be read again.
  } catch (const std::exception& e) {
    const CK_RV rv = failure(e, "reading");
    if (!read_) throw CkError{rv};
  }
}

CK_RV Token::login(const ZEFPasswordEncryptor& pin) {
  // An empty PIN stands for the built-in password, as for the manager.
  const ZEFPasswordEncryptor password = pin.isNotEmpty() ? pin : ZEFDBDefaults::defaultDBPassword();
  const bool wasLoggedIn = loggedIn_;
  loggedIn_ = true;
  try {
    read(password, waitSeconds_);
  } catch (const ZEFException& e) {
    loggedIn_ = wasLoggedIn;
    if (e.getError() == zef_err::kWrongPassword) {
      traceMessage("login to " + config_.base + ": wrong PIN");
      return CKR_PIN_INCORRECT;
    }
    return failure(e, "login to");
  } catch (const std::exception& e) {
    loggedIn_ = wasLoggedIn;
    return failure(e, "login to");
  }
  password_ = password;
  return CKR_OK;
}

void Token::logout() {
  loggedIn_ = false;
  password_ = ZEFPasswordEncryptor();
  records_.clear();
  objects_.clear();
  byHandle_.clear();
  read_ = false;
}

const std::vector<Object>& Token::objects() {
  refresh();
  return objects_;
}

const Object* Token::object(CK_OBJECT_HANDLE handle) {
  refresh();
  auto it = byHandle_.find(handle);
  return it == byHandle_.end() ? nullptr : &objects_[it->second];
}

const KeyRecord* Token::record(uint32_t id) const {
  for (const KeyRecord& r : records_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

void Token::write(const std::function<void(ZEFDBManager&)>& change, const char* what) {
  try {
    ManagerPtr db(connect(password_, true, waitSeconds_));
    change(*db);
  } catch (const CkError&) {
    throw;
  } catch (const ZEFException& e) {
    CK_RV rv = failure(e, what);
    switch (e.getError()) {
      case zef_err::kDuplicateLabel:
      case zef_err::kDuplicateSignature:
      case zef_err::kDuplicateUnsignedCert:
      case zef_err::kDuplicateIssuerSerial:
      case zef_err::kDERMalformed:
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      default:
        break;
    }
    throw CkError{rv};
  } catch (const std::exception& e) {
    throw CkError{failure(e, what)};
  }
  // The commit is in the files; show it.
  read_ = false;
  refresh();
}

void Token::createCertificate(const Bytes& der, const std::string& label) {
  write(
      [&](ZEFDBManager& db) {
        ZEFASNKeyRecord record;
        ZEFASNCertificate cert;
        ZEFASNUtility::setDEREncoding(cert, der.data(), der.size());
        record.setCertificate(cert);
        record.setLabel(ZEFASNLabelString(ZEFString(label)));
        db.insertKey(record);
      },
      "adding a certificate to");
}

namespace {
std::unique_ptr<ZEFASNKeyRecord> storedRecord(ZEFDBManager& db, uint32_t id) {
  std::unique_ptr<ZEFASNKeyRecord> r(db.getKeyByIndex(ZEFDBKeyKind::RecordID, ZEFDBUtility::recordIDToASN(id)));
  if (!r) throw CkError{CKR_OBJECT_HANDLE_INVALID};
  return r;
}
}  // namespace

void Token::destroy(const Object& object) {
  const uint32_t id = object.recordId;
  const CK_OBJECT_CLASS cls = object.objectClass;
  write(
      [&](ZEFDBManager& db) {
        if (cls == CKO_CERTIFICATE) {
          // The record goes, with its key.
          if (!db.deleteKeyByIndex(ZEFDBKeyKind::RecordID, ZEFDBUtility::recordIDToASN(id))) {
            throw CkError{CKR_OBJECT_HANDLE_INVALID};
          }
        } else {
          // The certificate stays, without its key.
          std::unique_ptr<ZEFASNKeyRecord> r = storedRecord(db, id);
          r->clearPrivateKey();
          db.updateKeyByIndex(ZEFDBKeyKind::RecordID, *r);
        }
      },
      "deleting from");
}

void Token::setLabel(const Object& object, const std::string& label) {
  const uint32_t id = object.recordId;
  write(
      [&](ZEFDBManager& db) {
        std::unique_ptr<ZEFASNKeyRecord> r = storedRecord(db, id);
        r->setLabel(ZEFASNLabelString(ZEFString(label)));
        db.updateKeyByIndex(ZEFDBKeyKind::RecordID, *r);
      },
      "renaming in");
}

}  // namespace zefpkcs11
