// Strings and byte buffers: ordering, display, and the buffer operations
// that records and slots rely on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zef/zefbuffer.h"
#include "zef/zefexception.h"
#include "zef/zefstring.h"

namespace {

// Checks the order of strings and buffers against one shared table, then the display and editing
// of strings and the editing of three buffer types. Both ordering tests pass compare() results
// through sign(), so only the direction counts, not the size of the number. The edit tests carry
// an object through a chain of calls, so the bytes expected at one step depend on the steps before
// it, and a step put in the middle can change the values after it.
int sign(int v) { return (v > 0) - (v < 0); }

// Each row is checked in both directions, with -expected for b against a, so a pair needs listing
// only once.
struct OrderCase {
  std::string a, b;
  int expected;  // sign of compare(a, b)
};

// Unsigned bytes, a prefix sorts first, zero bytes are ordinary bytes.
const OrderCase kOrderCases[] = {
    {"", "", 0},
    {"", "a", -1},
    {"abc", "abc", 0},
    {"ab", "abc", -1},
    {"abd", "abc", 1},
    {"\x7f", "\x80", -1},
    {"\xff", "a", 1},
    {std::string("a\0", 2), "a", 1},
    {std::string("a\0b", 3), std::string("a\0c", 3), -1},
    {std::string("\0", 1), "", 1},
};

TEST(StringOrder, ThreeWayCompareOfBytes) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(ZEFString(c.a).str() + " vs " + c.b);
    ZEFString a(c.a), b(c.b);
    EXPECT_EQ(sign(a.compare(b)), c.expected);
    EXPECT_EQ(sign(b.compare(a)), -c.expected);
    EXPECT_EQ(a < b, c.expected < 0);
    EXPECT_EQ(a == b, c.expected == 0);
    // The functor has to agree with compare(), or a container sorted by it would order its keys
    // differently from a direct comparison.
    EXPECT_EQ(ZEFStringLess()(a, b), c.expected < 0);
  }
}

TEST(BufferOrder, ThreeWayCompareOfBytes) {
  for (const OrderCase& c : kOrderCases) {
    ZEFBuffer a(c.a.data(), c.a.size()), b(c.b.data(), c.b.size());
    EXPECT_EQ(sign(a.compare(b)), c.expected) << a.toHex() << " vs " << b.toHex();
    EXPECT_EQ(sign(b.compare(a)), -c.expected);
    EXPECT_EQ(a == b, c.expected == 0);
    EXPECT_EQ(ZEFBufferLess()(a, b), c.expected < 0);
  }
}

// An escape is \x and two lower-case hex digits. The backslash is printable but escaped too, so a
// shown backslash can only start an escape.
TEST(StringDisplay, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string bytes, shown;
  } const cases[] = {
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\nbreak\t", "line\\x0abreak\\x09"},
      {"\xc3\xa9\x7f", "\\xc3\\xa9\\x7f"},
      {"back\\slash", "back\\x5cslash"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ZEFString(c.bytes).display(out);
    EXPECT_EQ(out.str(), c.shown);
  }
}

TEST(StringEdit, ReplaceOverwritesAndGrowsPastTheEnd) {
  ZEFString s("abcdef");
  s.replace(1, 2, "XY", 2);
  EXPECT_EQ(s.str(), "aXYdef");
  s.replace(4, 4, "1234", 4);  // reaches two bytes past the end
  EXPECT_EQ(s.str(), "aXYd1234");
  s.replace(8, 3, "end", 3);  // at the very end: appends
  EXPECT_EQ(s.str(), "aXYd1234end");
  // The string is 11 bytes long by now. Offset 11 would still append, while 12 would leave a gap
  // and throws.
  EXPECT_THROW(s.replace(12, 1, "x", 1), ZEFException);
  EXPECT_EQ((ZEFString("ab") + ZEFString(std::string("\0c", 2))).size(), 4u);
}

TEST(BufferEdit, SetAppendResizeKeepTheBytes) {
  ZEFBuffer b("\x01\x02", 2);
  b.append("\xff", 1);
  EXPECT_EQ(b.toHex(), "0102ff");
  b.append(b.getData(), b.getLength());  // from itself, across a reallocation
  EXPECT_EQ(b.toHex(), "0102ff0102ff");
  b.set(b.getData() + 2, 3);  // from inside itself
  EXPECT_EQ(b.toHex(), "ff0102");
  // Growing fills with zero bytes and shrinking cuts from the end, so 3 to 5 bytes adds 0000.
  b.resize(5);
  EXPECT_EQ(b.toHex(), "ff01020000");
  b.resize(1);
  EXPECT_EQ(b.toHex(), "ff");
  ZEFBuffer moved(std::move(b));
  EXPECT_EQ(moved.toHex(), "ff");
  ZEFBuffer copy;
  copy = moved;
  EXPECT_EQ(copy, moved);
  copy.clear();
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_EQ(ZEFBuffer(3).toHex(), "000000");
  std::ostringstream out;
  out << moved;
  EXPECT_EQ(out.str(), "ff");
  EXPECT_THROW(ZEFBuffer(nullptr, 1), ZEFException);
}

TEST(FastBuffer, GrowsAndConverts) {
  ZEFFastBuffer f("ab", 2);
  f.append(uint8_t(0));
  f.append("cd", 2);
  f.append(f.getData(), 2);
  // 2 + 1 + 2 bytes, then the first two again, make seven; the zero byte in the middle counts like
  // the others.
  EXPECT_EQ(f.toBuffer().toHex(), "61620063646162");
}

TEST(ASNBuffer, VirtualOperationsKeepAddressAndLengthInStep) {
  ZEFASNBuffer b(4);
  EXPECT_TRUE(b.isValid());
  EXPECT_EQ(b.getLength(), 4u);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  b.set(bytes, sizeof bytes);
  EXPECT_EQ(b.getLength(), 6u);
  b.cropFront(2);
  ASSERT_EQ(b.getLength(), 4u);
  EXPECT_EQ(b.getData()[0], 3);
  b.cropBack(1);
  ASSERT_EQ(b.getLength(), 3u);
  EXPECT_EQ(b.getData()[2], 5);
  b.truncate(10);  // longer: no effect
  EXPECT_EQ(b.getLength(), 3u);
  b.truncate(2);
  EXPECT_EQ(b.getUsedLength(), 2u);
  b.resize(4);
  EXPECT_EQ(b.getData()[1], 4);
  // Before cropBack(1) this position held 6. Growing again must give a zero and not bring the
  // cropped byte back.
  EXPECT_EQ(b.getData()[3], 0);
  b.reset();
  EXPECT_EQ(b.getData()[1], 0);
  EXPECT_EQ(b.getLength(), 4u);
  b.cropFront(100);  // more than there is: empties
  EXPECT_FALSE(b.isValid());
  EXPECT_EQ(b.getLength(), 0u);
}

}  // namespace
