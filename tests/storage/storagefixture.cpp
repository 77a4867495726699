/*
 * Crafts table files slot by slot and captures trace output for the storage tests. keySlot and
 * crlSlot turn an ASN record into encoded fields; craftTable writes a header, lays the slots out
 * at fixed offsets behind it, then hashes and persists the header once more. TraceCapture points
 * the shared default trace at a string stream while it lives.
 */
#include "storagefixture.h"

#include <sstream>

#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbcrlrecordfields.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "filedbkeyrecordfields.h"

namespace zeftest {

struct TraceCapture::Impl {
  std::ostringstream out;
};

TraceCapture::TraceCapture() : impl_(new Impl) {
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  t->setOutputStream(&impl_->out);
  t->setComponentMask(zef_trace::kAll);
  t->setLevelMask(zef_trace::kAll);
  t->setEnabled(true);
}

// Detaches the stream before impl_ frees it, since the trace would otherwise keep a dangling
// pointer. Tracing is left off rather than put back as it was, so captures must not overlap.
TraceCapture::~TraceCapture() {
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  t->setEnabled(false);
  t->setOutputStream(nullptr);
}

std::string TraceCapture::text() const {
  ZEFTrace::s_defaultTracePtr->flush();
  return impl_->out.str();
}

namespace {

template <class Fields>
CraftedSlot encode(Fields& f) {
  FileDBBuffer buf(static_cast<uint32_t>(f.getSize()));
  const uint64_t n = f.toBuffer(buf);
  return CraftedSlot{std::string(reinterpret_cast<const char*>(buf.getData()), n)};
}

std::unique_ptr<FileDBHeader> newHeader(int version) {
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  if (version == 3) return std::make_unique<FileDBHeaderV3>(f);
  if (version == 4) return std::make_unique<FileDBHeaderV4>(f);
  return std::make_unique<FileDBHeaderV6>(f);
}

std::unique_ptr<FileDBHeader> readHeader(int version, FileDBBinaryFile& file) {
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  if (version == 3) return std::make_unique<FileDBHeaderV3>(f, file);
  if (version == 4) return std::make_unique<FileDBHeaderV4>(f, file);
  return std::make_unique<FileDBHeaderV6>(f, file);
}

}  // namespace

// Works on a copy, so the caller's record keeps its ID. Setting f.recordID after construction lets
// the two IDs differ: keySlot(r, 7, 9) puts 7 in the field and 9 inside the record.
CraftedSlot keySlot(const ZEFASNKeyRecord& r, uint32_t slotID, uint32_t embeddedID, uint32_t flag) {
  ZEFASNKeyRecord copy = r;
  copy.setRecordID(ZEFDBUtility::recordIDToASN(embeddedID));
  FileDBKeyRecordFields f(ZEFAlgorithmFactory::getDefault(), copy, flag, 0);
  f.recordID = slotID;
  return encode(f);
}

CraftedSlot crlSlot(const ZEFASNCRLRecord& r, uint32_t slotID, uint32_t flag) {
  ZEFASNCRLRecord copy = r;
  copy.setRecordID(ZEFDBUtility::recordIDToASN(slotID));
  FileDBCRLRecordFields f(ZEFAlgorithmFactory::getDefault(), copy, flag);
  return encode(f);
}

void craftTable(const std::string& path, int version, const char type[8], uint8_t minor,
                const std::vector<CraftedSlot>& slots, uint32_t recordLength, const std::string& password,
                const std::string& tail) {
  const ZEFPasswordEncryptor p = pw(password);
  FileDBBinaryFile file;
  file.openNew(ZEFString(path));
  {
    std::unique_ptr<FileDBHeader> h = newHeader(version);
    h->setMinorVersionNumber(minor);
    h->setFileType(type);
    h->setFixedRecordLength(recordLength);
    h->setPasswordHeaderHash(p);
    h->setPasswordDatabaseHash(file, p);
    h->persist(file);
  }
  std::unique_ptr<FileDBHeader> h = readHeader(version, file);
  const uint64_t H = h->getSize();
  for (size_t i = 0; i < slots.size(); ++i) {
    // A short slot is padded with zeros and one longer than recordLength is cut, so its neighbours
    // stay in place. With the default 5000, slot 2 starts at H + 10000.
    std::string bytes = slots[i].bytes + tail;
    bytes.resize(recordLength, '\0');
    file.setPosition(H + i * recordLength);
    const uint64_t n = bytes.size();
    file.write(bytes.data(), n);
  }
  // Both hashes are set again because the first pair predates the slots and this count.
  h->setRecordsAllocated(static_cast<uint32_t>(slots.size()));
  h->setPasswordHeaderHash(p);
  h->setPasswordDatabaseHash(file, p);
  h->persist(file);
}

}  // namespace zeftest
