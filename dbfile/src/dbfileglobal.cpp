/*
 * Registers the key database plug-in with the toolkit while the library's global objects are
 * constructed, and withdraws it when they are destroyed. The first DBFileGlobal runs init, which
 * adds libraryFunction to the library manager and traces where the library was loaded from; the
 * last one to go runs fini. The registered function turns connection information into a new
 * FileDBManager. The order of the definitions at the end matters, because objects of one source
 * file are constructed from top to bottom and destroyed in reverse.
 */
#include "dbfileglobal.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "filedbmanager.h"
#include "filedbstorage.h"
#include "zef/zefconnectinfo.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeflibrary.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/dbfileglobal";
const char kRegistryName[] = "zef8dbfl";

// Both buffers of the path lookup; realpath writes at most PATH_MAX bytes.
constexpr size_t kPathBufferSize = 4096;
static_assert(PATH_MAX <= kPathBufferSize, "realpath needs a buffer of PATH_MAX bytes");

}  // namespace

extern "C" {

const char zefdbfl_SCCSInfo[] =
    "@(#)libzef8dbfl_64.so 1.0.0 key database plug-in\n"
    "@(#)  tables: keys, key pairs, CRLs in password-protected flat files\n"
    "@(#)  file formats: versions 3, 4 and 6\n";

const char zefdbfl_Copyright[] =
    "libzef8dbfl_64.so, the key database plug-in of the zef8 toolkit.\n"
    "Copyright the zef8 toolkit developers. All rights reserved.\n"
    "Use, copying and distribution are subject to the terms of the licence\n"
    "under which the toolkit was received.\n";

// Looks up its own address, so the answer is the module that contains this code. The caller owns
// the result and releases it with free, as init does; null means that the path could not be
// determined.
char* zefdbfl_loaded_from() {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  if (dladdr(reinterpret_cast<void*>(&zefdbfl_loaded_from), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  char name[kPathBufferSize];
  char resolved[kPathBufferSize];
  const size_t nameLength = std::strlen(info.dli_fname);
  // A name of 4095 characters still fits with its terminator; one of 4096 does not and is refused.
  if (nameLength >= sizeof name) return nullptr;
  std::memcpy(name, info.dli_fname, nameLength + 1);
  if (realpath(name, resolved) == nullptr) return nullptr;
  // realpath terminates what it writes; the bound only guards the copy.
  const size_t length = strnlen(resolved, sizeof resolved);
  if (length == sizeof resolved) return nullptr;
  char* result = static_cast<char*>(std::malloc(length + 1));
  if (result == nullptr) return nullptr;
  std::memcpy(result, resolved, length + 1);
  return result;
}

}  // extern "C"

// The argument must point to a ZEFDBConnectInfo, which the cast cannot check; only null is caught.
// The new manager belongs to the caller.
void* libraryFunction(void* args) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "libraryFunction");
  if (args == nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument, "args cannot be NULL");
  }
  return new FileDBManager(*static_cast<const ZEFDBConnectInfo*>(args));
}

// Set before any constructor runs, so the first DBFileGlobal reliably counts from 0 to 1.
uint64_t DBFileGlobal::instanceCount = 0;

DBFileGlobal::DBFileGlobal() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "DBFileGlobal::ctor");
  if (++instanceCount == 1) init();
}

DBFileGlobal::~DBFileGlobal() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "DBFileGlobal::dtor");
  if (--instanceCount == 0) fini();
}

void DBFileGlobal::init() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "init");
  ZEFLibraryManager::addLibEntry(ZEFString(kRegistryName), &libraryFunction);
  char* path = zefdbfl_loaded_from();
  ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
  if (path != nullptr) {
    if (trace->isEnabled()) {
      trace->write(zef_trace::kComponentToolkit, kSourcePath, __LINE__, zef_trace::kLevelInfo, path, std::strlen(path));
    }
    std::free(path);
  } else if (trace->isEnabled()) {
    trace->write(zef_trace::kComponentToolkit, kSourcePath, __LINE__, zef_trace::kLevelInfo,
                 "Could not determine where DBFile loaded from");
  }
}

void DBFileGlobal::fini() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "fini");
  // Removal goes by the function's address, so it must be the same function that init added.
  ZEFLibraryManager::removeLibEntries(&libraryFunction);
}

// The library-global objects, in the order of their construction.
namespace {
ZEFCMSGlobal cmsGlobal;
// Constructed after cmsGlobal and so destroyed before it: fini runs while cmsGlobal still exists.
DBFileGlobal dbFileGlobal;
}  // namespace

ZEFMutex connectionMutex;

FileDBFileRegistry FileDBStorage::fileMap;
