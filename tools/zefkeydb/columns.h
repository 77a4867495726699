// Text that fits a terminal: display widths of UTF-8 text (as a terminal
// draws it: combining marks take no cell, East Asian wide characters and
// emoji take two), cuts that end in "…", and the columns of 'list'.
#ifndef ZEFKEYDB_COLUMNS_H
#define ZEFKEYDB_COLUMNS_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "records.h"

namespace zefkeydb {

// Cells the text takes on a terminal. Bytes that are not UTF-8 and control
// characters count one cell each.
size_t displayWidth(const std::string& text);

// The text cut to at most width cells; a cut text ends in "…" (which
// counts as one cell). Never splits a character.
std::string cutToWidth(const std::string& text, size_t width);

// The width to fit: COLUMNS when it is a positive number, else the width of
// the terminal on standard output, else 80.
size_t terminalWidth();

// Prints rows under the header, columns two spaces apart, padded by display
// width. When the rows are wider than maxWidth, the columns marked cuttable
// give up cells (the widest first, down to their header's width or 8) and
// their cells end in "…"; the others are never cut. maxWidth 0: no limit.
void printFitted(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& cuttable, size_t maxWidth);

// A column of 'list', named as the --json field it shows.
struct ListColumn {
  std::string name;
  std::string header;
  bool cuttable;
};

// Every column name that --columns accepts, in the order --wide shows them.
const std::vector<ListColumn>& listColumns();
// The default columns: table, label, name, notAfter, hasPrivateKey, flags.
std::vector<std::string> defaultListColumns();
// --columns a,b,c as column names (UsageError for an unknown one).
std::vector<std::string> parseListColumns(const std::string& option);
const ListColumn& listColumn(const std::string& name);
// The cell of a column for a record. "check" is not a record field: the
// caller fills it.
std::string listCell(const std::string& column, const RecordView& v, int64_t now);

// The subject's common name, else the subject (CRLs: of the issuer).
std::string shortName(const RecordView& v);
// "trusted", "default", "trusted,default" or "-".
std::string flagsText(const RecordView& v);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_COLUMNS_H
