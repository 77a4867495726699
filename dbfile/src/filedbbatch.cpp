#include "filedbbatch.h"

#include <cstring>

#include "filedbbinaryfile.h"
#include "zef/zefconnectinfo.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace filedb_batch {
namespace {

void putBE(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t getBE(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(in[at + i]);
  return value;
}

// Names are kept without their directory (a database moved with its
// leftovers still finds them) and resolved beside the file that holds them.
std::string baseName(const ZEFString& name) {
  const std::string& s = name.str();
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

ZEFString beside(const ZEFString& holder, const std::string& base) {
  const std::string& s = holder.str();
  const size_t slash = s.rfind('/');
  return ZEFString(slash == std::string::npos ? base : s.substr(0, slash + 1) + base);
}

// A base name (no directory part, no zero byte) that ends with suffix and
// is more than it.
bool plainName(const std::string& name, const char* suffix) {
  const std::string end(suffix);
  return name.size() > end.size() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.compare(name.size() - end.size(), end.size(), end) == 0;
}

std::string named(const ZEFString& name) {
  const std::string base = baseName(name);
  std::string out;
  putBE(out, base.size(), 4);
  out += base;
  return out;
}

void writeAll(FileDBBinaryFile& f, const std::string& bytes) {
  const uint64_t n = bytes.size();
  if (n != 0) f.write(bytes.data(), n);
}

// The whole of a small file; throws the file errors.
std::string readAll(const ZEFString& name) {
  FileDBBinaryFile f(name, ZEFDBConnectInfo::ReadOnly);
  const uint64_t size = f.getSize();
  ZEFString bytes;
  f.read(bytes, size);
  return bytes.str();
}

// The names a marker lists; stops at the first that is not whole.
std::vector<ZEFString> markerNames(const ZEFString& marker, const std::string& bytes) {
  std::vector<ZEFString> names;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const uint64_t n = getBE(bytes, at, 4);
    if (n > bytes.size() - at - 4) break;
    const std::string name = bytes.substr(at + 4, n);
    if (plainName(name, kBeforeSuffix)) names.push_back(beside(marker, name));
    at += 4 + n;
  }
  return names;
}

void removeQuietly(const ZEFString& name) {
  try {
    FileDBBinaryFile::remove(name);
    FileDBBinaryFile::syncDirectory(name);
  } catch (const ZEFDBException& e) {
    e.trace();
  }
}

}  // namespace

void createMarker(const ZEFString& marker, const std::vector<ZEFString>& images) {
  std::string bytes;
  for (const ZEFString& image : images) bytes += named(image);
  FileDBBinaryFile f;
  f.openNew(marker);
  try {
    writeAll(f, bytes);
    f.sync();
    FileDBBinaryFile::syncDirectory(marker);
  } catch (...) {
    f.close();
    removeQuietly(marker);
    throw;
  }
}

void addToMarker(const ZEFString& marker, const ZEFString& image) {
  FileDBBinaryFile f(marker, ZEFDBConnectInfo::ReadWrite);
  f.setPosition(0, FileDBBinaryFile::FromEnd);
  writeAll(f, named(image));
  f.sync();
}

void removeMarker(const ZEFString& marker) {
  FileDBBinaryFile::remove(marker);
  FileDBBinaryFile::syncDirectory(marker);
}

bool markerHasImages(const ZEFString& marker) {
  try {
    for (const ZEFString& image : markerNames(marker, readAll(marker))) {
      if (FileDBBinaryFile::exists(image)) return true;
    }
  } catch (const ZEFDBException& e) {
    e.trace();
    return true;
  }
  return false;
}

void writeBeforeImage(const ZEFString& name, const ZEFString& marker, const std::string& image) {
  if (FileDBBinaryFile::exists(name)) FileDBBinaryFile::remove(name);
  std::string head(8, '\0');
  putBE(head, image.size(), 8);
  head += named(marker);
  FileDBBinaryFile f;
  f.openNew(name);
  try {
    writeAll(f, head);
    writeAll(f, image);
    f.sync();
    f.setPosition(0);
    writeAll(f, std::string(kMagic, 8));
    f.sync();
    FileDBBinaryFile::syncDirectory(name);
  } catch (...) {
    // Without its magic the image is never used; removed here or later.
    f.close();
    removeQuietly(name);
    throw;
  }
}

BeforeImage readBeforeImage(const ZEFString& name) {
  BeforeImage b;
  std::string bytes;
  try {
    bytes = readAll(name);
  } catch (const ZEFDBException& e) {
    e.trace();
    return b;
  }
  if (bytes.size() < 20 || std::memcmp(bytes.data(), kMagic, 8) != 0) return b;
  const uint64_t size = getBE(bytes, 8, 8);
  const uint64_t markerLength = getBE(bytes, 16, 4);
  if (markerLength > bytes.size() - 20 || size != bytes.size() - 20 - markerLength) return b;
  b.complete = true;
  // A marker is a file of ours beside the image: a name with a directory
  // part or of another kind is not (a crafted image must not make the
  // recovery read or remove another file).
  const std::string markerName = bytes.substr(20, markerLength);
  if (!plainName(markerName, kMarkerSuffix)) return b;
  b.marker = beside(name, markerName);
  b.image = bytes.substr(20 + markerLength);
  b.batchOpen = FileDBBinaryFile::exists(b.marker);
  return b;
}

bool recover(const ZEFString& tableFile, FileDBBinaryFile& table, bool checkOnly,
             const std::function<void(const std::string&)>& say) {
  const ZEFString name = tableFile + kBeforeSuffix;
  if (!FileDBBinaryFile::exists(name)) return false;
  const BeforeImage b = readBeforeImage(name);
  const std::string would = checkOnly ? "would be " : "";
  const std::string& table_ = tableFile.str();
  if (!b.batchOpen) {
    say(table_ + ": " + (checkOnly ? "would remove " : "removed ") + "the before-image of a batch that " +
        (b.complete ? "committed" : "never changed the table") + " (" + name.str() + ")");
    if (!checkOnly) {
      FileDBBinaryFile::remove(name);
      FileDBBinaryFile::syncDirectory(name);
    }
    return false;
  }
  say(table_ + ": " + would + "put back as it was before a batch that did not commit");
  table.setSize(b.image.size());
  table.setPosition(0);
  writeAll(table, b.image);
  table.sync();
  if (checkOnly) return true;
  FileDBBinaryFile::remove(name);
  FileDBBinaryFile::syncDirectory(name);
  // The marker goes with the last image it lists.
  if (!markerHasImages(b.marker)) {
    say(table_ + ": removed the marker of the batch (" + b.marker.str() + ")");
    FileDBBinaryFile::remove(b.marker);
    FileDBBinaryFile::syncDirectory(b.marker);
  }
  return true;
}

}  // namespace filedb_batch
