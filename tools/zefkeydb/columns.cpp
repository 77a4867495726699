/*
 * Prints records as a table that fits the terminal, and turns record fields into its cells. Widths
 * are counted in terminal cells, not bytes: text is decoded as UTF-8 one character at a time, and
 * measuring, cutting and padding share that decoding, so columns stay aligned. Column names from
 * the command line are checked against one fixed table, and the same names select the cell text. A
 * new column therefore needs an entry in that table and a branch where cells are made.
 */
#include "columns.h"

#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <ostream>

#include "options.h"
#include "pki.h"

namespace zefkeydb {

namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026, one cell

// The next character of UTF-8 text: its code point and length in bytes. A
// byte that does not start a valid sequence is one character of its own
// (code point 0xFFFD).
uint32_t nextCodePoint(const std::string& s, size_t pos, size_t& length) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  length = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  uint32_t cp = 0;
  // The lead byte gives the length and the first bits, each further byte adds six. E2 80 A6 starts
  // with 2, becomes 0x80 and ends as 0x2026.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text; length is still 1, so the caller moves on by one
  // byte.
  if (pos + n > s.size()) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  // Smallest code point for each length. C0 80 decodes to 0, below 0x80, and is refused as an
  // overlong form; surrogates and values past 0x10FFFF are refused as well.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = n;
  return cp;
}

// wcwidth under a UTF-8 character type, whatever the process's locale.
int cellsOf(uint32_t cp) {
  // Created once and kept for the life of the process. If the system lacks this locale, each
  // character counts as one cell.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (cp < 0x80) return 1;  // control characters too: each is shown as one cell
  int w = 1;
  if (utf8 != static_cast<locale_t>(nullptr)) {
    // uselocale switches the calling thread only, and the earlier locale is put back right after
    // the call.
    const locale_t previous = uselocale(utf8);
    w = wcwidth(static_cast<wchar_t>(cp));
    uselocale(previous);
  }
  // wcwidth gives -1 for what it cannot print. A combining mark keeps its 0.
  return w < 0 ? 1 : w;
}

}  // namespace

size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    width += static_cast<size_t>(cellsOf(nextCodePoint(text, pos, length)));
    pos += length;
  }
  return width;
}

// "abcdef" cut to 4 gives "abc" and the ellipsis. The result can be narrower than asked: three
// two-cell characters cut to 4 leave one of them and the ellipsis, 3 cells, because a character is
// never split.
std::string cutToWidth(const std::string& text, size_t width) {
  if (displayWidth(text) <= width) return text;
  if (width == 0) return std::string();
  std::string out;
  size_t used = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    const size_t cells = static_cast<size_t>(cellsOf(nextCodePoint(text, pos, length)));
    if (used + cells + 1 > width) break;  // one cell stays for the ellipsis
    out.append(text, pos, length);
    used += cells;
    pos += length;
  }
  return out + kEllipsis;
}

// COLUMNS goes first, then the size of the terminal on standard output, then 80.
size_t terminalWidth() {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long v = std::strtol(columns, &end, 10);
    // The whole value must be a number from 1 to 99999; "80x" or "0" is passed over.
    if (end != columns && *end == '\0' && v > 0 && v < 100000) return static_cast<size_t>(v);
  }
  winsize ws{};
  if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Measures all rows before printing the first, since each column is as wide as its widest cell.
// maxWidth 0 means no limit.
void printFitted(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& cuttable,
                 size_t maxWidth) {
  const size_t n = header.size();
  std::vector<size_t> width(n, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < n; ++i) width[i] = std::max(width[i], displayWidth(row[i]));
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  if (maxWidth != 0) {
    auto total = [&] {
      // Two spaces stand between neighbouring columns, none after the last.
      size_t t = n == 0 ? 0 : 2 * (n - 1);
      for (size_t w : width) t += w;
      return t;
    };
    // A column is not cut below its header or below 8 cells, whichever is more.
    auto floor = [&](size_t i) { return std::max<size_t>(displayWidth(header[i]), 8); };
    // Takes one cell at a time from the widest column that may be cut. Widths 30 and 20, both
    // cuttable, need 52; for a limit of 40 the first gives 10 until they are level, then each
    // gives 1, ending at 19 and 19.
    for (size_t excess = total() > maxWidth ? total() - maxWidth : 0; excess > 0; --excess) {
      size_t widest = n;
      for (size_t i = 0; i < n; ++i) {
        if (i < cuttable.size() && cuttable[i] && width[i] > floor(i) && (widest == n || width[i] > width[widest])) {
          widest = i;
        }
      }
      if (widest == n) break;  // nothing left to give: the line is as narrow as it gets
      --width[widest];
    }
  }
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string cell = i < n ? cutToWidth(row[i], width[i]) : row[i];
      line += cell;
      // The last cell of a row gets no padding, so lines have no trailing blanks. The subtraction
      // cannot go below zero, because the cell was cut to width[i] just before.
      if (i + 1 < row.size() && i < n) line += std::string(width[i] - displayWidth(cell) + 2, ' ');
    }
    out << line << "\n";
  };
  print(header);
  for (const auto& r : rows) print(r);
}

const std::vector<ListColumn>& listColumns() {
  static const std::vector<ListColumn> columns = {
      {"table", "TABLE", false},        {"label", "LABEL", true},
      {"recordId", "ID", false},        {"name", "NAME", true},
      {"subject", "SUBJECT", true},     {"issuer", "ISSUER", true},
      {"serial", "SERIAL", true},       {"notBefore", "NOT-BEFORE", false},
      {"notAfter", "NOT-AFTER", false}, {"status", "STATUS", false},
      {"sha1", "SHA1", false},          {"sha256", "SHA256", false},
      {"hasPrivateKey", "KEY", false},  {"trusted", "TRUSTED", false},
      {"defaultKey", "DEFAULT", false}, {"flags", "FLAGS", false},
      {"check", "CHECK", false},
  };
  return columns;
}

std::vector<std::string> defaultListColumns() {
  return {"table", "label", "name", "notAfter", "hasPrivateKey", "flags"};
}

// The reference stays valid, as it leads into the static table. An unknown name throws a
// UsageError that lists the known ones.
const ListColumn& listColumn(const std::string& name) {
  for (const auto& c : listColumns()) {
    if (c.name == name) return c;
  }
  std::string known;
  for (const auto& c : listColumns()) known += (known.empty() ? "" : ", ") + c.name;
  throw UsageError("--columns: '" + name + "' is not one of " + known);
}

// Keeps the given order and any repeated names. An empty option, a doubled comma or a trailing one
// yields an empty name and is refused.
std::vector<std::string> parseListColumns(const std::string& option) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t comma = option.find(',', start);
    const std::string name = option.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name.empty()) throw UsageError("--columns: an empty column name in '" + option + "'");
    // Called only for its exception on an unknown name.
    listColumn(name);
    names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Reads the name from the encoded record; a CRL has no subject, so its issuer is used. If decoding
// throws a ZEFException, the text stored in the view is shown instead.
std::string shortName(const RecordView& v) {
  try {
    // The name belongs to the decoded object, a temporary that lives to the end of the full
    // expression, so displayName must be called within it.
    if (v.table == Table::Keys) return displayName(X509_get_subject_name(toX509(v.der).get()));
    if (v.table == Table::Requests) return displayName(X509_REQ_get_subject_name(toX509Req(v.der).get()));
    return displayName(X509_CRL_get_issuer(toX509CRL(v.der).get()));
  } catch (const ZEFException&) {
    return v.table == Table::CRLs ? v.issuer : v.subject;
  }
}

std::string flagsText(const RecordView& v) {
  if (v.trusted && v.defaultKey) return "trusted,default";
  if (v.trusted) return "trusted";
  if (v.defaultKey) return "default";
  return "-";
}

std::string listCell(const std::string& column, const RecordView& v, int64_t now) {
  const auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  if (column == "table") return tableName(v.table);
  if (column == "label") return v.label;
  if (column == "recordId") return std::to_string(v.recordId);
  if (column == "name") return orDash(shortName(v));
  if (column == "subject") return orDash(v.subject);
  if (column == "issuer") return orDash(v.issuer);
  if (column == "serial") return orDash(v.serial);
  if (column == "notBefore") return formatTime(v.notBefore);
  if (column == "notAfter") {
    std::string text = formatTime(v.notAfter);
    const std::string status = expiryStatus(v.notAfter, now);
    // Only these two states are added to the date, as in "<time> (expired)"; the status column
    // shows whatever expiryStatus returns.
    if (status == "expired" || status == "expiring") text += " (" + status + ")";
    return text;
  }
  if (column == "status") return expiryStatus(v.notAfter, now);
  if (column == "sha1") return v.sha1;
  if (column == "sha256") return v.sha256;
  // A dash, since the question does not apply to a CRL.
  if (column == "hasPrivateKey") return v.table == Table::CRLs ? "-" : (v.hasPrivateKey ? "yes" : "no");
  if (column == "trusted") return v.trusted ? "yes" : "no";
  if (column == "defaultKey") return v.defaultKey ? "yes" : "no";
  if (column == "flags") return flagsText(v);
  return "-";
}

}  // namespace zefkeydb
