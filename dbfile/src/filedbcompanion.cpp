/*
 * Empties or removes a file for callers that must not meet an exception: a ZEFDBException is
 * traced, anything else is swallowed, and empty and remove report the failure as false.
 */
#include "filedbcompanion.h"

#include "filedbbinaryfile.h"
#include "zef/zefexception.h"

namespace filedb_companion {

bool empty(FileDBBinaryFile& f) noexcept {
  try {
    f.setSize(0);
    f.sync();
    return true;
  } catch (const ZEFDBException& e) {
    e.trace();
  } catch (...) {
  }
  return false;
}

bool remove(const ZEFString& name) noexcept {
  try {
    FileDBBinaryFile::remove(name);
  } catch (const ZEFDBException& e) {
    e.trace();
    return false;
  } catch (...) {
    return false;
  }
  // The file is already gone by now, so a failed directory sync does not change the result.
  syncDirectoryAfterRemoval(name);
  return true;
}

void syncDirectoryAfterRemoval(const ZEFString& name) noexcept {
  try {
    FileDBBinaryFile::syncDirectory(name);
  } catch (const ZEFDBException& e) {
    e.trace();
  } catch (...) {
  }
}

}  // namespace filedb_companion
