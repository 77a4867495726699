// The record buffer: big-endian integers, length-prefixed strings, bounds.
#include "filedbbuffer.h"

#include <gtest/gtest.h>

#include <string>

#include "formattestutil.h"
#include "stringdbbinaryfile.h"
#include "zef/zeferrors.h"

using namespace formattest;

namespace {

std::string contentOf(const FileDBBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

}  // namespace

TEST(FileDBBuffer, NewBufferHasNothingToGet) {
  FileDBBuffer b(8);
  EXPECT_EQ(b.getLength(), 8u);
  EXPECT_EQ(b.getUsedLength(), 0u);
  EXPECT_NO_THROW(b.setPosition(0));
  EXPECT_EQ(codeOf([&] { b.setPosition(1); }), zef_err::kInvalidArgument);
  uint32_t v = 0;
  EXPECT_EQ(codeOf([&] { b.get(v); }), zef_err::kInvalidArgument);
  EXPECT_EQ(thrownBy([&] { b.get(v); }).sourcePath, "./dbfile/src/filedbbuffer");
}

TEST(FileDBBuffer, IntegersGoMostSignificantFirstAndComeBack) {
  FileDBBuffer b(16);
  const uint32_t u32 = 0x0A0B0C0D;
  const uint16_t u16 = 0xFEDC;
  const uint8_t u8 = 0x7F;
  b.put(u32);
  EXPECT_EQ(b.getPosition(), 4u);
  EXPECT_EQ(b.getEnd(), 4u);
  b.put(u16);
  b.put(u8);
  EXPECT_EQ(contentOf(b).substr(0, 7), std::string("\x0A\x0B\x0C\x0D\xFE\xDC\x7F"));
  EXPECT_EQ(b.getUsedLength(), 7u);
  b.setPosition(0);
  uint32_t r32 = 0;
  uint16_t r16 = 0;
  uint8_t r8 = 0;
  b.get(r32);
  b.get(r16);
  b.get(r8);
  EXPECT_EQ(r32, u32);
  EXPECT_EQ(r16, u16);
  EXPECT_EQ(r8, u8);
  EXPECT_EQ(codeOf([&] { b.get(r8); }), zef_err::kInvalidArgument);  // at the end mark
}

TEST(FileDBBuffer, PutUpToCapacityAndNotOneByteMore) {
  FileDBBuffer b(8);
  b.put("abcdef", 6);
  EXPECT_EQ(codeOf([&] { b.put("xyz", 3); }), zef_err::kInvalidArgument);
  EXPECT_EQ(b.getPosition(), 6u);
  EXPECT_EQ(b.getEnd(), 6u);
  EXPECT_EQ(contentOf(b), std::string("abcdef\0\0", 8));
  b.put("gh", 2);
  EXPECT_EQ(b.getEnd(), 8u);
  // Even with the end at the capacity, the capacity itself is no position.
  EXPECT_EQ(codeOf([&] { b.setPosition(8); }), zef_err::kInvalidArgument);
  EXPECT_NO_THROW(b.setPosition(7));
}

TEST(FileDBBuffer, ByteStrings) {
  FileDBBuffer b(16);
  b.put(ZEFBuffer());
  b.put(ZEFBuffer("xyz", 3));
  EXPECT_EQ(contentOf(b).substr(0, 11), std::string("\0\0\0\0\0\0\0\x03xyz", 11));
  b.setPosition(0);
  ZEFBuffer empty("junk", 4), three;
  b.get(empty);
  b.get(three);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(three, ZEFBuffer("xyz", 3));

  // A string that does not fit: the length is written, the bytes are not.
  FileDBBuffer small(8);
  EXPECT_EQ(codeOf([&] { small.put(ZEFBuffer("12345", 5)); }), zef_err::kInvalidArgument);
  EXPECT_EQ(small.getPosition(), 4u);
  EXPECT_EQ(small.getEnd(), 4u);
}

// A length prefix larger than what is left: refused before anything is
// copied, the target unchanged, the position just after the length.
TEST(FileDBBuffer, HostileLengthPrefix) {
  for (uint32_t length : {5u, 0xFFFFFFFFu}) {
    FileDBBuffer b(8);
    b.put(length);
    b.put("abcd", 4);
    b.setPosition(0);
    ZEFBuffer target("keep", 4);
    EXPECT_EQ(codeOf([&] { b.get(target); }), zef_err::kInvalidArgument) << length;
    EXPECT_EQ(target, ZEFBuffer("keep", 4));
    EXPECT_EQ(b.getPosition(), 4u);
  }
}

// A whole slot read from a file sets the end mark at the capacity, so the
// zero padding after the fields can be read too; reset clears everything.
TEST(FileDBBuffer, ReadFromAFile) {
  ZEFString image(std::string("\x00\x00\x00\x01\x00\x00\x00\x02xy\x00\x00", 12));
  StringDBBinaryFile file(&image, 0);
  FileDBBuffer b(12);
  b.read(file, 0);
  EXPECT_EQ(b.getEnd(), 0u);
  b.read(file, 12);
  EXPECT_EQ(b.getEnd(), 12u);
  EXPECT_EQ(b.getPosition(), 12u);
  b.setPosition(0);
  uint32_t flag = 0;
  ZEFBuffer s;
  uint16_t padding = 0xFFFF;
  b.get(flag);
  b.get(s);
  b.get(padding);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(s, ZEFBuffer("xy", 2));
  EXPECT_EQ(padding, 0);

  EXPECT_EQ(codeOf([&] { b.read(file, 1); }), zef_err::kInvalidArgument);  // past the capacity
  b.reset();
  EXPECT_EQ(contentOf(b), std::string(12, '\0'));
  EXPECT_EQ(b.getEnd(), 0u);
  EXPECT_EQ(b.getPosition(), 0u);
  // The file's own failure passes through: nothing is left to read.
  EXPECT_EQ(codeOf([&] { b.read(file, 4); }), zef_err::kFileRead);
}

// The base's own shortening operations can never make an access reach past
// the area.
TEST(FileDBBuffer, ShortenedAreaBoundsEveryAccess) {
  FileDBBuffer b(16);
  b.put("0123456789abcdef", 16);
  b.truncate(4);
  b.setPosition(0);
  char out[8];
  EXPECT_EQ(codeOf([&] { b.get(out, 8); }), zef_err::kInvalidArgument);
  EXPECT_EQ(codeOf([&] { b.put("x", 1); }), 0);  // position 1
  b.setPosition(0);
  EXPECT_EQ(codeOf([&] { b.put("12345", 5); }), zef_err::kInvalidArgument);
}
