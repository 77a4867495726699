// The record-count entry that a database plug-in may export (as
// "zefdbfl_recordsInUse"); a host finds it with ZEFLibraryManager::findSymbol.
//
// It gives the number of records in use in one table of a connected database
// (table 0 keys, 1 key pairs, 2 CRLs) as the table's indexes count them, so
// no record is read or decoded; the multi count of kind 0 counts slots,
// deleted ones included, instead.
//
// It returns 0 or the database error code of the failure (571002 for a null
// or foreign manager, a null count or another table number; 574027 to 574029
// for a table that is not enabled).
#ifndef ZEF_ZEFDBCOUNT_H
#define ZEF_ZEFDBCOUNT_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstdint>

class ZEFDBManager;

using ZEFDBRecordsInUseFunction = long (*)(ZEFDBManager* manager, int table, uint32_t* count);

constexpr const char* kZEFDBRecordsInUseSymbol = "zefdbfl_recordsInUse";

#pragma GCC visibility pop
#endif  // ZEF_ZEFDBCOUNT_H
