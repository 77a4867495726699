// Several changes of one command made as one.
//
// When the plug-in exports the batch entries (zef/zefdbbatch.h) the changes
// go into one batch: all of them become durable at commit(), none when the
// command fails before. Without them the changes are made one after another
// and, when a later one fails, the undo steps registered for the earlier
// ones run in reverse order (best effort: an undo that fails is traced).
#ifndef ZEFKEYDB_CHANGESET_H
#define ZEFKEYDB_CHANGESET_H

#include <functional>
#include <vector>

#include "longwork.h"
#include "session.h"

namespace zefkeydb {

class ChangeSet {
 public:
  explicit ChangeSet(Database& db);
  // Without commit(): the batch is dropped, or the undo steps run.
  ~ChangeSet();
  ChangeSet(const ChangeSet&) = delete;
  ChangeSet& operator=(const ChangeSet&) = delete;

  // What sets the last change back; not needed (and not run) in a batch.
  void onUndo(std::function<void()> step);
  void commit();
  bool batched() const { return batched_; }

 private:
  Batch batch_;
  bool batched_ = false;
  bool done_ = false;
  std::vector<std::function<void()>> undo_;
};

}  // namespace zefkeydb

#endif  // ZEFKEYDB_CHANGESET_H
