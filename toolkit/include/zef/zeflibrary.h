// The registry of loadable libraries and the plug-in loader.
//
// A plug-in enters a factory under a registry name when it is loaded (its
// static initialisation calls addLibEntry) and removes it when unloaded.
// The loader maps a registry name to a file: "zef8dbfl" -> "libzef8dbfl_64.so",
// looked for first in the directory of libzef8cms_64.so, then on the dynamic
// loader's search path.
#ifndef ZEF_ZEFLIBRARY_H
#define ZEF_ZEFLIBRARY_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <string>

#include "zef/zefstring.h"

using ZEFLibraryFunction = void* (*)(void*);

class ZEFLibraryManager {
 public:
  // Keeps name and function until removeLibEntries is called with the function.
  static void addLibEntry(const ZEFString& name, ZEFLibraryFunction function);
  // Removes every entry that names the function.
  static void removeLibEntries(ZEFLibraryFunction function);
  // The function entered under name, or null.
  static ZEFLibraryFunction findLibEntry(const ZEFString& name);

  // "zef8dbfl" -> "libzef8dbfl_64.so".
  static std::string libraryFileName(const ZEFString& registryName);
  // Directory holding libzef8cms_64.so (no trailing slash), or empty.
  static std::string toolkitDirectory();

  // Loads the library of a registry name (once; later calls count uses) and
  // returns the factory it registered. Throws ZEFException 579030 when the
  // library cannot be loaded (the message has the loader's text), 579031 when
  // it registered no entry under that name.
  static ZEFLibraryFunction loadLibrary(const ZEFString& registryName);
  // Gives back one use; the last one unloads the library.
  static void unloadLibrary(const ZEFString& registryName);
  // The file the library was loaded from, empty when it is not loaded.
  static std::string loadedPath(const ZEFString& registryName);
  // An exported symbol of a loaded library, or null.
  static void* findSymbol(const ZEFString& registryName, const char* symbol);
};

// The toolkit's library-global object. Plug-ins make one at load time before
// they register, and destroy it after they unregister.
class ZEFCMSGlobal {
 public:
  ZEFCMSGlobal();
  ~ZEFCMSGlobal();
  ZEFCMSGlobal(const ZEFCMSGlobal&) = delete;
  ZEFCMSGlobal& operator=(const ZEFCMSGlobal&) = delete;
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFLIBRARY_H
