// DBFileGlobal: the plug-in's registration with the toolkit, and the
// library-global objects.
//
// Loading the library builds, in this order (one translation unit, so the
// order is fixed): the toolkit's library-global object, the one static
// DBFileGlobal (whose constructor enters libraryFunction in the toolkit's
// registry under "zef8dbfl" and traces where the library was loaded from),
// connectionMutex, and the storages' empty file map. Unloading destroys them
// in reverse order; the DBFileGlobal destructor removes the registry entry.
//
// The library exports only the zef8-versioned plain names below (and the
// repair entry); everything else stays inside it.
#ifndef DBFILE_DBFILEGLOBAL_H
#define DBFILE_DBFILEGLOBAL_H

#include <cstdint>

#include "zef/zefmutex.h"

#define ZEFDBFL_EXPORT __attribute__((visibility("default")))

class DBFileGlobal {
 public:
  // The first object alive runs init(); the last one destroyed runs fini().
  DBFileGlobal();
  ~DBFileGlobal();
  DBFileGlobal(const DBFileGlobal&) = delete;
  DBFileGlobal& operator=(const DBFileGlobal&) = delete;

  // Enters libraryFunction under "zef8dbfl" and writes the library's path to
  // the trace (component 1, level 1), or "Could not determine where DBFile
  // loaded from". Never fails the load.
  static void init();
  // Removes every registry entry that names libraryFunction.
  static void fini();

 private:
  // DBFileGlobal objects alive; no lock: they are made and destroyed only
  // while the library is loaded and unloaded.
  static uint64_t instanceCount;
};

// Held around every call that can create, find, share or release a storage
// (connect, copy, enable and destruction of a manager): the only guard of the
// storages' file map. Never taken while a storage mutex is held.
extern ZEFMutex connectionMutex;

// The factory entered in the registry: args is the address of a
// ZEFDBConnectInfo (the caller's); the result a new FileDBManager that the
// caller owns. Throws 571002 "args cannot be NULL" for a null args, and
// whatever the manager's constructor throws.
void* libraryFunction(void* args);

extern "C" {
// The canonical absolute path of the library file that holds this function,
// allocated with malloc (the caller frees it), or null when it cannot be
// determined.
ZEFDBFL_EXPORT char* zefdbfl_loaded_from();
// Version information, beginning with the "@(#)" identification marker.
ZEFDBFL_EXPORT extern const char zefdbfl_SCCSInfo[];
// The legal notice.
ZEFDBFL_EXPORT extern const char zefdbfl_Copyright[];
}

#endif  // DBFILE_DBFILEGLOBAL_H
