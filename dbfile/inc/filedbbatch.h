// Batches: a group of changes through one manager committed as one step.
//
// On disk a batch of a FILE database leaves two kinds of files beside the
// tables while it is open:
//
//   the marker, "<key table file>.batch": the names of the before-images
//     of the batch (each a 4-byte big-endian length and the name's bytes).
//     It exists exactly while the batch is open: its removal, flushed with
//     its directory, is the batch's commit point.
//   a before-image per changed table, "<table file>.before": the magic
//     "ZEFBEFOR" (written last, so that only a complete image carries it),
//     the image's size (8 bytes, big-endian), the marker's name (4-byte
//     length and bytes), then the table file as it was before the batch's
//     first change to it.
//
// The steps of a batch:
//   1. beginBatch: the marker is created, listing the before-images of the
//      tables the manager has enabled; flushed, with its directory.
//   2. the first change of each table: its before-image is written,
//      flushed, its magic written and flushed, the directory flushed; only
//      then is the table written. Changes write slots and the header (with
//      a stale database hash); nothing else is flushed.
//   3. endBatch(1): each changed table is flushed, gets its database hash,
//      its header, and is flushed again; then the marker is removed and the
//      directory flushed (the commit point); then the before-images go.
//   4. endBatch(0) or a failure before the commit point: each changed table
//      is put back from its before-image and flushed; then the marker goes,
//      then the before-images.
//
// Recovery (repair, and any read-write open of a table with a before-image
// beside it): a before-image without its magic was never used (the table
// was not written after it), and goes; a complete one whose marker exists
// belongs to a batch that did not commit: the table is put back from it,
// then it goes, and the marker goes once none of the images it lists is
// left; a complete one whose marker is gone belongs to a committed batch
// and goes. A read-only open of a table with a complete before-image whose
// marker exists is refused (574019) with the hint to run a read-write
// command or repair.
#ifndef DBFILE_FILEDBBATCH_H
#define DBFILE_FILEDBBATCH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zef/zefstring.h"

class FileDBBinaryFile;

namespace filedb_batch {

constexpr const char* kMarkerSuffix = ".batch";
constexpr const char* kBeforeSuffix = ".before";
constexpr const char kMagic[8] = {'Z', 'E', 'F', 'B', 'E', 'F', 'O', 'R'};

// Creates the marker listing the given before-images; flushed with its
// directory. Throws the file errors (574030 when a marker exists).
void createMarker(const ZEFString& marker, const std::vector<ZEFString>& images);
// Appends one more before-image name to an open batch's marker, flushed.
void addToMarker(const ZEFString& marker, const ZEFString& image);
// Removes the marker and flushes its directory: the commit point.
void removeMarker(const ZEFString& marker);
// Whether a before-image the marker lists is still there (a batch that did
// not commit has a table left to put back). A marker that cannot be read
// counts as one that has.
bool markerHasImages(const ZEFString& marker);

// Writes the before-image of a table (see above), flushed with its directory.
void writeBeforeImage(const ZEFString& name, const ZEFString& marker, const std::string& image);

// What a before-image beside a table says.
struct BeforeImage {
  bool complete = false;   // its magic and sizes are whole
  bool batchOpen = false;  // complete, and its marker exists
  ZEFString marker;
  std::string image;
};
// Reads name; an image that cannot be read whole counts as incomplete.
BeforeImage readBeforeImage(const ZEFString& name);

// The recovery of one table from its before-image (see above) into
// `table` (the file open read-write, or with checkOnly a copy of it in
// memory); each action is said as one line. With checkOnly no file is
// removed. True when the table was put back.
bool recover(const ZEFString& tableFile, FileDBBinaryFile& table, bool checkOnly,
             const std::function<void(const std::string&)>& say);

}  // namespace filedb_batch

#endif  // DBFILE_FILEDBBATCH_H
