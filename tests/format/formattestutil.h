// Helpers of the on-disk format tests.
#ifndef ZEF_TESTS_FORMAT_FORMATTESTUTIL_H
#define ZEF_TESTS_FORMAT_FORMATTESTUTIL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filedbbinaryfile.h"
#include "filedbheader.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "zef/zefcrypto.h"
#include "zef/zefexception.h"
#include "zef/zefpassword.h"

namespace formattest {

// What a call threw: the ZEFException's code, message and system error;
// code 0 when it returned.
struct Thrown {
  long code = 0;
  std::string message;
  bool hasSystemError = false;
  long systemError = 0;
  std::string sourcePath;
};

inline Thrown thrownBy(const std::function<void()>& f) {
  Thrown t;
  try {
    f();
  } catch (const ZEFException& e) {
    t.code = e.getError();
    t.message = e.getMessage();
    t.hasSystemError = e.hasSystemError();
    t.systemError = e.getSystemError();
    t.sourcePath = e.getSourcePath();
  }
  return t;
}

inline long codeOf(const std::function<void()>& f) { return thrownBy(f).code; }

inline ZEFPasswordEncryptor pw(const std::string& s) { return ZEFPasswordEncryptor(s.data(), s.size()); }

inline std::unique_ptr<FileDBHeader> newHeader(int version,
                                               const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault()) {
  if (version == 3) return std::make_unique<FileDBHeaderV3>(f);
  if (version == 4) return std::make_unique<FileDBHeaderV4>(f);
  return std::make_unique<FileDBHeaderV6>(f);
}

inline std::unique_ptr<FileDBHeader> readHeader(int version, FileDBBinaryFile& file,
                                                const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault()) {
  if (version == 3) return std::make_unique<FileDBHeaderV3>(f, file);
  if (version == 4) return std::make_unique<FileDBHeaderV4>(f, file);
  return std::make_unique<FileDBHeaderV6>(f, file);
}

inline uint32_t headerSizeOf(int version) { return version == 3 ? 80 : version == 4 ? 88 : 144; }

// Writes a whole table into file the way the storage does: a new header
// sealed over an empty file, then the slots (each padded to the record
// length), then the header sealed again over all of them.
inline void writeTable(FileDBBinaryFile& file, int version, const std::vector<std::string>& slots,
                       uint32_t recordLength, const ZEFPasswordEncryptor& password) {
  std::unique_ptr<FileDBHeader> h = newHeader(version);
  h->setMinorVersionNumber(2);
  h->setFileType("X509KEY");
  h->setFixedRecordLength(recordLength);
  h->setPasswordHeaderHash(password);
  h->setPasswordDatabaseHash(file, password);
  h->persist(file);
  for (size_t i = 0; i < slots.size(); ++i) {
    std::string bytes = slots[i];
    bytes.resize(recordLength, '\0');
    file.setPosition(h->getSize() + i * recordLength);
    file.write(ZEFString(bytes));
  }
  h->setRecordsAllocated(static_cast<uint32_t>(slots.size()));
  h->setPasswordHeaderHash(password);
  h->setPasswordDatabaseHash(file, password);
  h->persist(file);
}

// Reads the header back and runs the checks in the order the storage runs
// them; the code of the first failure, 0 when all pass.
inline long validateTable(FileDBBinaryFile& file, int version, const ZEFPasswordEncryptor& password) {
  return codeOf([&] {
    std::unique_ptr<FileDBHeader> h = readHeader(version, file);
    h->validateConstants();
    h->validateMajorVersion();
    h->validatePasswordHeaderHash(password);
    h->validatePasswordDatabaseHash(file, password);
  });
}

}  // namespace formattest

#endif  // ZEF_TESTS_FORMAT_FORMATTESTUTIL_H
