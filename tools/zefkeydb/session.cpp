#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "output.h"
#include "zef/zefconnectinfo.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeffile.h"
#include "zef/zeflibrary.h"
#include "zef/zeftrace.h"

namespace zefkeydb {

namespace {
constexpr const char* kRegistryName = "zef8dbfl";
constexpr const char* kSource = "./tools/zefkeydb/session";
ZEFLibraryFunction g_factory = nullptr;
}  // namespace

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// A writer's intent on the key file while it waits for readers to let go:
// new readers are refused meanwhile, so a stream of them cannot keep the
// writer out. Taken at the first refusal (another writer's intent stands:
// taken later), withdrawn when the wait ends either way.
class WriteIntent {
 public:
  WriteIntent() = default;
  ~WriteIntent() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriteIntent(const WriteIntent&) = delete;
  WriteIntent& operator=(const WriteIntent&) = delete;
  void announce(const std::string& path) {
    if (fd_ < 0) zef_announceWrite(fd_, ZEFString(path));
  }

 private:
  int fd_ = -1;
};

}  // namespace

void Plugin::load(const std::string& traceFile) {
  if (g_factory != nullptr) return;
  if (!traceFile.empty()) {
    ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
    if (!trace->setOutputFile(traceFile)) {
      int err = errno;
      setContext("open trace file", traceFile);
      throw ToolException(kSource, __LINE__, zef_err::kFileCreate, "trace file cannot be opened", err);
    }
    trace->setComponentMask(zef_trace::kAll);
    trace->setLevelMask(zef_trace::kAll);
    trace->setEnabled(true);
  }
  setContext("load plug-in", kRegistryName);
  g_factory = ZEFLibraryManager::loadLibrary(kRegistryName);
}

bool Plugin::isLoaded() { return g_factory != nullptr; }

ZEFDBManager* Plugin::connect(const void* connectInfo) {
  if (g_factory == nullptr) load(std::string());
  // The factory takes the address of a connection description and returns
  // the address of a new manager, which the caller owns.
  return static_cast<ZEFDBManager*>(g_factory(const_cast<void*>(connectInfo)));
}

ZEFDBRepairFunction Plugin::repairFunction() {
  if (g_factory == nullptr) load(std::string());
  return reinterpret_cast<ZEFDBRepairFunction>(ZEFLibraryManager::findSymbol(kRegistryName, kZEFDBRepairSymbol));
}

ZEFDBRecordsInUseFunction Plugin::recordsInUseFunction() {
  if (g_factory == nullptr) load(std::string());
  return reinterpret_cast<ZEFDBRecordsInUseFunction>(
      ZEFLibraryManager::findSymbol(kRegistryName, kZEFDBRecordsInUseSymbol));
}

ZEFDBRepairWithNewPasswordFunction Plugin::repairWithNewPasswordFunction() {
  if (g_factory == nullptr) load(std::string());
  return reinterpret_cast<ZEFDBRepairWithNewPasswordFunction>(
      ZEFLibraryManager::findSymbol(kRegistryName, kZEFDBRepairWithNewPasswordSymbol));
}

ZEFDBBeginBatchFunction Plugin::beginBatchFunction() {
  if (g_factory == nullptr) load(std::string());
  return reinterpret_cast<ZEFDBBeginBatchFunction>(ZEFLibraryManager::findSymbol(kRegistryName, kZEFDBBeginBatchSymbol));
}

ZEFDBEndBatchFunction Plugin::endBatchFunction() {
  if (g_factory == nullptr) load(std::string());
  return reinterpret_cast<ZEFDBEndBatchFunction>(ZEFLibraryManager::findSymbol(kRegistryName, kZEFDBEndBatchSymbol));
}

void Plugin::unload() {
  if (g_factory == nullptr) return;
  g_factory = nullptr;
  ZEFLibraryManager::unloadLibrary(kRegistryName);
  ZEFTrace::s_defaultTracePtr->flush();
}

FormatConnect formatConnect(int format) {
  switch (format) {
    case 3:
      return {ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::OpenV3, false};
    case 4:
      return {ZEFDBConnectInfo::CreateV4, ZEFDBConnectInfo::OpenV4, false};
    default:
      return {ZEFDBConnectInfo::CreateV4, ZEFDBConnectInfo::OpenV4, true};
  }
}

Database::Database(std::string base, ZEFPasswordEncryptor password, double waitSeconds)
    : base_(std::move(base)), password_(std::move(password)), waitSeconds_(waitSeconds) {}

Database::~Database() { close(); }

void Database::close() {
  if (manager_ != nullptr) {
    ZEFDBManager* m = manager_;
    manager_ = nullptr;
    delete m;  // never throws; the last manager of the files compacts them
  }
}

ZEFDBManager& Database::manager() {
  if (manager_ == nullptr) throw ToolException(kSource, __LINE__, zef_err::kInvalidArgument, "no open database");
  return *manager_;
}

void Database::connect(int connectType, bool version6, bool readWrite, const std::string& what) {
  close();
  setContext(what, keyFile());
  ZEFDBConnectInfo::FILE info(base_, password_, connectType,
                              readWrite ? ZEFDBConnectInfo::ReadWrite : ZEFDBConnectInfo::ReadOnly, kKeySuffix,
                              kKeyPairSuffix, kCRLSuffix);
  info.setVersion6Requested(version6);
  const auto start = std::chrono::steady_clock::now();
  bool said = false;
  WriteIntent intent;
  for (;;) {
    try {
      manager_ = Plugin::connect(&info);
      break;
    } catch (const ZEFException& e) {
      if (e.getError() == zef_err::kFileOpen && (connectType == 1 || connectType == 3) && !fileExists(keyFile())) {
        throw ZEFDBException(kSource, __LINE__, zef_err::kFileOpen, "", ENOENT);
      }
      if (e.getError() != zef_err::kFileLocked) throw;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= waitSeconds_) throw;
      if (readWrite) intent.announce(keyFile());
      if (!said && isatty(STDERR_FILENO) == 1) {
        std::cerr << "zefkeydb: " << base_ << " is held by another process; trying again for up to " << waitSeconds_
                  << " seconds\n";
        said = true;
      }
      const double pause = std::min(0.1, waitSeconds_ - elapsed);
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
  readWrite_ = readWrite;
  version_ = manager_->getDBVersion();
}

void Database::create(int format) {
  const FormatConnect fc = formatConnect(format);
  connect(fc.createType, fc.version6, true, "create");
}

void Database::open(bool readWrite) { connect(ZEFDBConnectInfo::OpenV3, false, readWrite, "open"); }

void Database::reconnectInOwnFormat() {
  // Connect type 1 creates version-3 files; a table added to a newer
  // database must get the key table's format.
  if (version_ == 3) return;
  const FormatConnect fc = formatConnect(version_);
  connect(fc.openType, fc.version6, readWrite_, "open");
}

void Database::ensureKeyPairTable() {
  if (manager().isKeyPairEnabled()) return;
  reconnectInOwnFormat();
  setContext("create table", keyPairFile());
  manager().enableKeyPair();
  if (!manager().isKeyPairEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kKeyPairTableDisabled);
}

void Database::ensureCRLTable() {
  if (manager().isCRLEnabled()) return;
  reconnectInOwnFormat();
  setContext(fileExists(crlFile()) ? "open" : "create table", crlFile());
  manager().enableCRL();
  if (!manager().isCRLEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kCRLTableDisabled);
}

}  // namespace zefkeydb
