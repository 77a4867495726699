#include "changeset.h"

#include "output.h"
#include "zef/zefexception.h"

namespace zefkeydb {

ChangeSet::ChangeSet(Database& db) : batch_(db), batched_(batch_.active()) {}

ChangeSet::~ChangeSet() {
  if (done_) return;
  if (batched_) return;  // the batch drops itself
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    try {
      (*it)();
    } catch (const ZEFException& e) {
      e.trace();
    } catch (...) {
      // nothing more can be set back; the command's own failure is reported
    }
  }
}

void ChangeSet::onUndo(std::function<void()> step) {
  if (!batched_) undo_.push_back(std::move(step));
}

void ChangeSet::commit() {
  done_ = true;
  batch_.commit();
}

}  // namespace zefkeydb
