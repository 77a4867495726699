#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "longwork.h"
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

namespace {

// The toolkit keeps the library loaded, and the factory it registered, until unload.
void loadPlugin() { ZEFLibraryManager::loadLibrary(kRegistryName); }

}  // namespace

void Plugin::load(Context& c, const std::string& traceFile) {
  if (isLoaded()) return;
  if (!traceFile.empty()) {
    ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
    if (!trace->setOutputFile(traceFile)) {
      int err = errno;
      c.step("open trace file", traceFile);
      throw ToolException(kSource, __LINE__, zef_err::kFileCreate, "trace file cannot be opened", err);
    }
    trace->setComponentMask(zef_trace::kAll);
    trace->setLevelMask(zef_trace::kAll);
    trace->setEnabled(true);
  }
  c.step("load plug-in", kRegistryName);
  loadPlugin();
}

bool Plugin::isLoaded() { return !ZEFLibraryManager::loadedPath(kRegistryName).empty(); }

ZEFDBManager* Plugin::connect(const void* connectInfo) {
  if (!isLoaded()) loadPlugin();
  // The factory takes the address of a connection description and returns
  // the address of a new manager, which the caller owns.
  const ZEFLibraryFunction factory = ZEFLibraryManager::findLibEntry(kRegistryName);
  return static_cast<ZEFDBManager*>(factory(const_cast<void*>(connectInfo)));
}

namespace {

// An entry the plug-in exports by that name (loading the plug-in first), or
// null when it has none.
template <class Function>
Function pluginEntry(const char* symbol) {
  if (!Plugin::isLoaded()) loadPlugin();
  return reinterpret_cast<Function>(ZEFLibraryManager::findSymbol(kRegistryName, symbol));
}

}  // namespace

ZEFDBRepairFunction Plugin::repairFunction() { return pluginEntry<ZEFDBRepairFunction>(kZEFDBRepairSymbol); }

ZEFDBRecordsInUseFunction Plugin::recordsInUseFunction() {
  return pluginEntry<ZEFDBRecordsInUseFunction>(kZEFDBRecordsInUseSymbol);
}

ZEFDBRepairWithNewPasswordFunction Plugin::repairWithNewPasswordFunction() {
  return pluginEntry<ZEFDBRepairWithNewPasswordFunction>(kZEFDBRepairWithNewPasswordSymbol);
}

ZEFDBBeginBatchFunction Plugin::beginBatchFunction() {
  return pluginEntry<ZEFDBBeginBatchFunction>(kZEFDBBeginBatchSymbol);
}

ZEFDBEndBatchFunction Plugin::endBatchFunction() { return pluginEntry<ZEFDBEndBatchFunction>(kZEFDBEndBatchSymbol); }

void Plugin::unload() {
  if (!isLoaded()) return;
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

Database::Database(Context& c, std::string base, const ZEFPasswordEncryptor& password, double waitSeconds)
    : context_(c), base_(std::move(base)), password_(password), waitSeconds_(waitSeconds) {}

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
  context_.step(what, keyFile());
  refuseLinkedTables();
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
      const bool opening = connectType == ZEFDBConnectInfo::OpenV3 || connectType == ZEFDBConnectInfo::OpenV4;
      if (e.getError() == zef_err::kFileOpen && opening) {
        // The plug-in keeps no reason; the system gives it for the key file.
        const int err = openError(keyFile());
        if (err != 0) throw ZEFDBException(kSource, __LINE__, zef_err::kFileOpen, "", err);
      }
      if (e.getError() != zef_err::kFileLocked) {
        if (opening) explainFailure(e.getError());
        throw;
      }
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= waitSeconds_) throw;
      if (readWrite) intent.announce(keyFile());
      if (!said && isatty(STDERR_FILENO) == 1) {
        std::cerr << "zefkeydb: " << base_ << " is held by another process; trying again for up to " << waitSeconds_
                  << " seconds\n";
        said = true;
      }
      checkInterrupt(0);  // Ctrl-C ends the wait
      const double pause = std::min(0.1, waitSeconds_ - elapsed);
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
  readWrite_ = readWrite;
  version_ = manager_->getDBVersion();
}

int openError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

void Database::refuseLinkedTables() const {
  // Two names of one file (a link) would hold one lock twice and wait out
  // --wait for nothing; told apart by device and inode.
  const std::string files[] = {keyFile(), keyPairFile(), crlFile()};
  struct stat st[3]{};
  bool present[3];
  for (int i = 0; i < 3; ++i) present[i] = ::stat(files[i].c_str(), &st[i]) == 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (present[i] && present[j] && st[i].st_dev == st[j].st_dev && st[i].st_ino == st[j].st_ino) {
        context_.step("open", files[j]);
        throw ToolException(kSource, __LINE__, zef_err::kFileOpen,
                            "it is the same file as " + files[i] + "; each table needs a file of its own");
      }
    }
  }
}

void Database::explainFailure(long code) {
  // Which table failed: the key table alone is connected (the names of the
  // others point nowhere, and a CRL file never fails a connection). When it
  // connects, the requests table is the one.
  std::string failed = keyFile();
  if (fileExists(keyPairFile())) {
    const std::string absent = std::string(kKeyPairSuffix) + ".absent-" + std::to_string(::getpid());
    ZEFDBConnectInfo::FILE probe(base_, password_, ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadOnly, kKeySuffix,
                                 absent.c_str(), (std::string(kCRLSuffix) + ".absent").c_str());
    try {
      delete Plugin::connect(&probe);
      failed = keyPairFile();
    } catch (const ZEFException&) {
    }
  }
  const std::string what = context_.error().what;
  context_.step(what, failed);
  // A table left so by an interrupted change is what repair mends: say so
  // when its check finds something to do that it can do.
  if (code == zef_err::kFileLocked || code == zef_err::kFileOpen) return;
  ZEFDBRepairFunction repair = Plugin::repairFunction();
  if (repair == nullptr) return;
  for (const std::string& file : {keyFile(), keyPairFile(), crlFile()}) {
    if (!fileExists(file)) continue;
    size_t lines = 0;
    const long result = repair(
        file.c_str(), &password_, kZEFDBRepairCheckOnly,
        [](void* context, const char*) { ++*static_cast<size_t*>(context); }, &lines);
    if (result == 0 && lines != 0) {
      context_.step(what, file);
      context_.error().hint = "run: zefkeydb repair --db " + base_;
      return;
    }
  }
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
  context_.step("create table", keyPairFile());
  manager().enableKeyPair();
  if (!manager().isKeyPairEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kKeyPairTableDisabled);
}

void Database::ensureCRLTable() {
  if (manager().isCRLEnabled()) return;
  reconnectInOwnFormat();
  context_.step(fileExists(crlFile()) ? "open" : "create table", crlFile());
  manager().enableCRL();
  if (!manager().isCRLEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kCRLTableDisabled);
}

}  // namespace zefkeydb
