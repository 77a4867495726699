// 'list' on a terminal: widths by display cells (combining marks, East
// Asian wide characters, emoji), cuts that end in "…", the terminal's width,
// the chosen columns, and --expiring --fail-on-match for monitoring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "columns.h"
#include "testsupport.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

using zefkeydb::cutToWidth;
using zefkeydb::displayWidth;

// Checks the text-width functions by themselves and then the tables that 'list' prints with their
// help. The table tests share one database, built once before the first of them with four
// self-signed records; they just read it, so their order does not matter. Labels and subjects are
// chosen so that bytes, characters and cells differ, and the printed rows are measured with the
// same displayWidth() that the first test has checked.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ToolDisplayWidth, CountsCellsNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    size_t cutTo;     // cutToWidth(text, cutTo) ...
    std::string cut;  // ... gives this
  };
  // The ellipsis needs a cell of its own within the limit. Three wide characters take 6 cells; cut
  // to 5, two of them (4) and the ellipsis (1) fit. The emoji with x takes 3; cut to 2, the emoji
  // would leave no cell for the ellipsis, so that stands alone.
  const Case cases[] = {
      {"ascii", "label", 5, 4, "lab" + kEllipsis},
      {"fits exactly", "label", 5, 5, "label"},
      {"combining acute takes no cell", "e\xCC\x81t\xC3\xA9", 3, 2, "e\xCC\x81" + kEllipsis},
      {"CJK are two cells", "\xE6\xBC\xA2\xE5\xAD\x97\xE5\xAD\x97", 6, 5, "\xE6\xBC\xA2\xE5\xAD\x97" + kEllipsis},
      {"a wide character is not split", "a\xE6\xBC\xA2", 3, 2, "a" + kEllipsis},
      {"emoji are two cells", "\xF0\x9F\x98\x80x", 3, 2, kEllipsis},
      {"a bad byte is one cell", "\xFF\xFE", 2, 1, kEllipsis},
      {"a truncated sequence is one cell each", "a\xE6\xBC", 3, 3, "a\xE6\xBC"},
      {"empty", "", 0, 0, ""},
      {"nothing fits", "ab", 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayWidth(c.text), c.width);
    EXPECT_EQ(cutToWidth(c.text, c.cutTo), c.cut);
    // At most, not exactly: where a wide character does not fit, the result is a cell short, as
    // with the emoji, which gives 1 for a limit of 2.
    EXPECT_LE(displayWidth(cutToWidth(c.text, c.cutTo)), c.cutTo);
  }
}

class ToolList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    writeFile(dir_->file("pw"), "list password\n");
    ToolRunner tool(*dir_);
    ASSERT_EQ(tool.run("create --db db --password-file pw").status, 0);
    // The records last 20 days, between the 10 and 30 days that the --expiring cases ask about.
    // 'web' comes last because a later check reads the last entry of the JSON listing.
    const char* const records[][2] = {
        {"Cafe\xCC\x81 re\xCC\x81sume\xCC\x81 with combining marks all along the label", "CN=combining.example"},
        {"\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xAE\xE9\x95\xB7\xE3\x81\x84\xE3\x83\xA9\xE3\x83\x99\xE3\x83\xAB "
         "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xAE\xE9\x95\xB7\xE3\x81\x84\xE3\x83\xA9\xE3\x83\x99\xE3\x83\xAB",
         "CN=\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x81\xA8\xE3\x81\xA6\xE3\x82\x82\xE9\x95\xB7\xE3"
         "\x81\x84\xE5\x90\x8D\xE5\x89\x8D.example"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x94\x91 emoji keys \xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", "CN=emoji"},
        {"web", "CN=shop.example"},
    };
    for (const auto& r : records) {
      ASSERT_EQ(tool.run(std::string("self-sign --db db --password-file pw --days 20 --label '") + r[0] +
                         "' --subject '" + r[1] + "'")
                    .status,
                0);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text.size();) {
      const size_t nl = text.find('\n', pos);
      // Without a further newline nl is npos, and the oversized length makes substr take the rest.
      // A final newline adds no empty line: "a\nb\n" gives a and b.
      out.push_back(text.substr(pos, nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  static TempDir* dir_;
};
TempDir* ToolList::dir_ = nullptr;

TEST_F(ToolList, FitsTheTerminalByDisplayWidth) {
  ToolRunner tool(*dir_);
  const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2}T");
  struct Case {
    const char* columns;
    bool cut;  // some cell ends in "…"
  };
  // 70 is the narrowest the default columns get: the cut columns are at
  // their floor of 8 cells and dates are never cut.
  const Case cases[] = {{"70", true}, {"100", true}, {"400", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    // The width is passed through the environment and removed right after the run, before any
    // check can leave the test, so that it does not reach later tests.
    setenv("COLUMNS", c.columns, 1);
    ToolResult r = tool.run("list --db db --password-file pw");
    unsetenv("COLUMNS");
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> rows = lines(r.out);
    // The header and four records.
    ASSERT_EQ(rows.size(), 5u) << r;
    EXPECT_EQ(rows[0].substr(0, 12), "TABLE  LABEL") << r;
    // Where the column starts, in cells. Each record's date must start at the same cell, though
    // its byte position differs from row to row with the combining marks and wide characters
    // before it.
    const size_t notAfter = displayWidth(rows[0].substr(0, rows[0].find("NOT-AFTER")));
    for (const std::string& row : rows) {
      EXPECT_LE(displayWidth(row), std::stoul(c.columns)) << row;
      std::smatch m;
      if (row.rfind("keys", 0) != 0) continue;
      ASSERT_TRUE(std::regex_search(row, m, date)) << row;
      EXPECT_EQ(displayWidth(row.substr(0, static_cast<size_t>(m.position(0)))), notAfter) << r;
    }
    EXPECT_EQ(r.out.find(kEllipsis) != std::string::npos, c.cut) << r;
    EXPECT_EQ(r.out.find("..."), std::string::npos) << r;
  }
}

TEST_F(ToolList, ChoosesColumnsAndFailsOnMatch) {
  ToolRunner tool(*dir_);
  struct Case {
    std::string args;
    int status;
    const char* header;  // the first line of stdout
    const char* err;
  };
  // An empty header or err checks nothing, since a prefix of length 0 equals "" and find("")
  // succeeds at once. With 20 days left, --expiring 10 matches no record and ends with 0, while
  // --expiring 30 matches all four and --fail-on-match turns that into 1.
  const Case cases[] = {
      {"", 0, "TABLE  LABEL", ""},
      {"--columns label,sha1 --table keys", 0, "LABEL", ""},
      {"--columns flags,recordId", 0, "FLAGS  ID", ""},
      {"--wide", 0, "TABLE  LABEL", ""},
      {"--columns label,colour", 2, "", "'colour' is not one of"},
      {"--wide --columns label", 2, "", "at most one of --wide and --columns"},
      {"--expiring 10 --fail-on-match", 0, "no records expire within 10 days", ""},
      {"--expiring 30 --fail-on-match --columns label", 1, "LABEL", "4 records expire within 30 days"},
      {"--fail-on-match", 2, "", "--fail-on-match needs --expiring DAYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolResult r = tool.run("list --db db --password-file pw " + c.args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.out.substr(0, std::string(c.header).size()), c.header) << r;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
  }
  ToolResult wide = tool.run("list --db db --password-file pw --wide");
  for (const char* header : {"SHA256", "SERIAL", "ISSUER", "NOT-BEFORE", "DEFAULT"}) {
    EXPECT_NE(wide.out.substr(0, wide.out.find('\n')).find(header), std::string::npos) << header << "\n" << wide;
  }
  ToolResult json = tool.run("list --db db --password-file pw --json --table keys");
  // Taken from the last record, 'web', which was created without flags and so shows "-".
  EXPECT_EQ(jsonStrings(json.out, "name").back(), "shop.example") << json;
  EXPECT_EQ(jsonStrings(json.out, "flags").back(), "-") << json;
}

}  // namespace
}  // namespace zeftest
