// The registry of loadable libraries and the plug-in loader.
#include "zef/zeflibrary.h"

#include <dlfcn.h>
#include <link.h>
#include <openssl/crypto.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeffile.h"
#include "zef/zeftrace.h"

namespace {

const char kSource[] = "./toolkit/src/core/zeflibrary";

// One library held open under a registry name. uses counts the successful loadLibrary calls not
// yet matched by unloadLibrary; the entry is erased when it reaches 0.
struct LoadedLibrary {
  void* handle = nullptr;
  unsigned uses = 0;
  std::string path;
};

// Process-wide state. Allocated once and never destroyed: plug-ins remove
// their entries from exit-time destructors that may run after ours.
struct Registry {
  // Taken after loadMutex when both are needed, and never held across dlopen or dlclose: the
  // static constructors and destructors of a library call back into addLibEntry and
  // removeLibEntries, which lock it themselves.
  std::mutex entriesMutex;  // guards entries
  // Kept in order of registration, which findLibEntry relies on.
  std::vector<std::pair<std::string, ZEFLibraryFunction>> entries;
  // Held around loading and unloading. Recursive: a library's static
  // initialisation may load another one.
  std::recursive_mutex loadMutex;
  std::map<std::string, LoadedLibrary> loaded;
};

// A function-local static, so the registry exists on first use even when that comes from a static
// constructor.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// A registry name is a file-name stem: letters, digits and '_' only.
bool isValidRegistryName(const ZEFString& name) {
  if (name.empty()) return false;
  for (char c : name.str()) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Its address tells dladdr which loaded object this code is part of; it is not meant to be called.
void anchor() {}

void traceLine(const std::string& text) {
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  if (t->isEnabled()) {
    t->write(zef_trace::kComponentToolkit, kSource, __LINE__, zef_trace::kLevelInfo, text.data(), text.size());
  }
}

}  // namespace

// Registering the same pair twice changes nothing. The same name with another function is appended
// and takes over, since findLibEntry searches from the back.
void ZEFLibraryManager::addLibEntry(const ZEFString& name, ZEFLibraryFunction function) {
  if (function == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.entriesMutex);
  for (const auto& e : r.entries) {
    if (e.first == name.str() && e.second == function) return;
  }
  r.entries.emplace_back(name.str(), function);
}

// Drops the function under every name it has. An older entry of the same name, if there is one, is
// found again afterwards.
void ZEFLibraryManager::removeLibEntries(ZEFLibraryFunction function) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.entriesMutex);
  // The remaining entries are copied first and swapped in last, so a failed allocation leaves the
  // list as it was.
  std::vector<std::pair<std::string, ZEFLibraryFunction>> kept;
  for (const auto& e : r.entries) {
    if (e.second != function) kept.push_back(e);
  }
  r.entries.swap(kept);
}

ZEFLibraryFunction ZEFLibraryManager::findLibEntry(const ZEFString& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.entriesMutex);
  // The latest entry under a name wins.
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (it->first == name.str()) return it->second;
  }
  return nullptr;
}

// The name "abc" becomes "libabc_64.so".
std::string ZEFLibraryManager::libraryFileName(const ZEFString& registryName) {
  return "lib" + registryName.str() + "_64.so";
}

// Directory of the object that contains anchor(), made absolute. An empty result means it could
// not be found out, and loadLibrary then goes straight to the system's search.
std::string ZEFLibraryManager::toolkitDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return std::string();
  // "/opt/a/libx.so" gives "/opt/a"; for "/libx.so" the slash itself is the directory and has to
  // be kept.
  std::string dir = slash == 0 ? std::string("/") : file.substr(0, slash);
  ZEFString full;
  if (zef_fullpath(full, dir) != 0) return std::string();
  return full.str();
}

// Opens the library on first use and counts further uses. The function is not taken from a symbol:
// the library must have registered it through addLibEntry, normally from static constructors that
// run inside dlopen. Each successful call needs one unloadLibrary.
ZEFLibraryFunction ZEFLibraryManager::loadLibrary(const ZEFString& registryName) {
  if (!isValidRegistryName(registryName)) {
    throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "not a registry name");
  }
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.loadMutex);
  const std::string& name = registryName.str();

  auto it = r.loaded.find(name);
  if (it != r.loaded.end()) {
    // The entry is looked up afresh, since it may have been removed or replaced since the load.
    // The count rises only after that, so a call that throws needs no unloadLibrary.
    ZEFLibraryFunction fn = findLibEntry(registryName);
    if (fn == nullptr) {
      throw ZEFException(kSource, __LINE__, zef_err::kLibraryEntry, "no entry " + name + " in " + it->second.path);
    }
    ++it->second.uses;
    return fn;
  }

  const std::string file = libraryFileName(registryName);
  std::string errors;
  void* handle = nullptr;
  const std::string dir = toolkitDirectory();
  if (!dir.empty()) {
    const std::string beside = dir == "/" ? "/" + file : dir + "/" + file;
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // The text must be copied before the next dl call, which may overwrite it. It is shown only
      // if the second attempt fails as well.
      const char* e = dlerror();
      errors = e != nullptr ? e : beside;
    }
  }
  if (handle == nullptr) {
    // Without a slash in the name, dlopen goes through the dynamic linker's own search path.
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      if (!errors.empty()) errors += "; ";
      errors += e != nullptr ? e : file;
      throw ZEFException(kSource, __LINE__, zef_err::kLibraryLoad, "cannot load " + file + ": " + errors);
    }
  }

  std::string path = file;
  struct link_map* map = nullptr;
  // The linker knows which file it really opened; the bare file name stays as the fallback for
  // messages.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0') {
    path = map->l_name;
  }

  ZEFLibraryFunction fn = findLibEntry(registryName);
  if (fn == nullptr) {
    // Gives back the reference just taken. Nothing has been put into loaded yet, so a later call
    // starts afresh.
    dlclose(handle);
    throw ZEFException(kSource, __LINE__, zef_err::kLibraryEntry, "no entry " + name + " in " + path);
  }
  LoadedLibrary lib;
  lib.handle = handle;
  lib.uses = 1;
  lib.path = path;
  r.loaded.emplace(name, std::move(lib));
  traceLine("loaded " + name + " from " + path);
  return fn;
}

// An unknown name is ignored. After the last use is given back, functions and symbols obtained
// from the library must no longer be called.
void ZEFLibraryManager::unloadLibrary(const ZEFString& registryName) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.loadMutex);
  auto it = r.loaded.find(registryName.str());
  if (it == r.loaded.end()) return;
  if (--it->second.uses != 0) return;
  void* handle = it->second.handle;
  std::string path = it->second.path;
  // The entry goes before dlclose, because destructors run by it may re-enter this class on the
  // same thread and must not find a handle that is being closed. Handle and path were copied out
  // for this reason.
  r.loaded.erase(it);
  dlclose(handle);
  traceLine("unloaded " + registryName.str() + " from " + path);
}

std::string ZEFLibraryManager::loadedPath(const ZEFString& registryName) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.loadMutex);
  auto it = r.loaded.find(registryName.str());
  return it == r.loaded.end() ? std::string() : it->second.path;
}

// The result is null for a library that is not loaded. The pointer is good only until the last
// unloadLibrary for this name.
void* ZEFLibraryManager::findSymbol(const ZEFString& registryName, const char* symbol) {
  if (symbol == nullptr) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.loadMutex);
  auto it = r.loaded.find(registryName.str());
  if (it == r.loaded.end()) return nullptr;
  return dlsym(it->second.handle, symbol);
}

// --- ZEFCMSGlobal -------------------------------------------------------------

namespace {
std::atomic<unsigned long> g_cmsGlobalCount{0};
}  // namespace

ZEFCMSGlobal::ZEFCMSGlobal() {
  // fetch_add returns the earlier value, so 0 marks the first living object. If the count falls to
  // 0 and rises again the call is repeated, which OpenSSL treats as already done.
  if (g_cmsGlobalCount.fetch_add(1) == 0) {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  }
}

// Only the count goes down; OpenSSL frees its own state at process exit.
ZEFCMSGlobal::~ZEFCMSGlobal() { g_cmsGlobalCount.fetch_sub(1); }
