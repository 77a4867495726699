#include "changeset.h"

#include "output.h"
#include "zef/zefdbbatch.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/changeset";

ZEFDBBeginBatchFunction beginEntry() {
  return reinterpret_cast<ZEFDBBeginBatchFunction>(Plugin::symbol(kZEFDBBeginBatchSymbol));
}
ZEFDBEndBatchFunction endEntry() {
  return reinterpret_cast<ZEFDBEndBatchFunction>(Plugin::symbol(kZEFDBEndBatchSymbol));
}

}  // namespace

ChangeSet::ChangeSet(Database& db) : db_(db) {
  ZEFDBBeginBatchFunction begin = beginEntry();
  if (begin == nullptr || endEntry() == nullptr) return;
  const long rc = begin(&db_.manager());
  if (rc != 0) throw ZEFDBException(kSource, __LINE__, rc);
  batched_ = true;
}

ChangeSet::~ChangeSet() {
  if (done_) return;
  if (batched_) {
    try {
      endEntry()(&db_.manager(), 0);
    } catch (...) {
      // the batch goes with the connection
    }
    return;
  }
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
  if (!batched_) return;
  const long rc = endEntry()(&db_.manager(), 1);
  if (rc != 0) throw ZEFDBException(kSource, __LINE__, rc);
}

}  // namespace zefkeydb
