// The batch entries that a database plug-in may export (as "zefdbfl_beginBatch"
// and "zefdbfl_endBatch"); a host finds them with ZEFLibraryManager::findSymbol.
//
// Every change made through `manager` between beginBatch and endBatch is
// written but becomes durable and visible to other processes only at
// endBatch(manager, 1). endBatch(manager, 0), a failure, a crash or a power
// cut inside the batch leave every table of the database as it was before
// beginBatch. Reads through `manager` see the batch's changes; a change
// through another manager of the process on the same tables while the batch
// is open fails with 574010. A table that `manager` enables while the batch
// is open joins it; destroying `manager` with its batch open undoes it. A
// host ends a batch in which a change failed with endBatch(manager, 0).
//
// Each returns 0 or the database error code of the failure (571002 for a
// null or foreign manager, 571004 for a connection that is not read-write,
// 574010 when a batch is already open on the tables or none is open).
#ifndef ZEF_ZEFDBBATCH_H
#define ZEF_ZEFDBBATCH_H

class ZEFDBManager;

using ZEFDBBeginBatchFunction = long (*)(ZEFDBManager* manager);
using ZEFDBEndBatchFunction = long (*)(ZEFDBManager* manager, int commit);

constexpr const char* kZEFDBBeginBatchSymbol = "zefdbfl_beginBatch";
constexpr const char* kZEFDBEndBatchSymbol = "zefdbfl_endBatch";

#endif  // ZEF_ZEFDBBATCH_H
