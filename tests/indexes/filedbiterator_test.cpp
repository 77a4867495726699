/*
 * Checks how a table iterator turns its slot number into a byte position in the table file, and
 * how it reports its class. The tests set the public slotNumber directly and pass header size,
 * record length and slot count to each call, so no file is opened. A result of 0 stands for a slot
 * that does not exist.
 */
#include "filedbiterator.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

TEST(FileDBIterator, StartsAtSlotZeroWithItsOwnCopyOfTheTableName) {
  ZEFString name("FileDBKeyStorage");
  FileDBIterator it(name);
  name = "changed";
  EXPECT_EQ(it.slotNumber, 0u);
  EXPECT_EQ(it.tableName, ZEFString("FileDBKeyStorage"));
}

// The expected position is headerSize + slot * recordLength while slot is below recordsAllocated,
// else 0. With header 80 and length 5000, slot 2 of 3 gives 80 + 2 * 5000 = 10080, and slot 3 of 3
// gives 0.
TEST(FileDBIterator, GetFilePosition) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t slot, headerSize, recordLength, recordsAllocated, expected;
  };
  const Case cases[] = {
      {0, 80, 5000, 0, 0},
      {0, 80, 5000, 3, 80},
      {1, 88, 5000, 3, 5088},
      {2, 80, 5000, 3, 10080},
      {3, 80, 5000, 3, 0},
      {7, 144, 6000, 3, 0},
      {4294967294u, 144, 6000, 4294967295u, 144 + 4294967294ull * 6000},
      // The highest slot number must not wrap round to "slot exists".
      {kMax, 80, 5000, kMax, 0},
      {kMax, 0, 1, kMax, 0},
      // A position beyond 64 bits names no slot.
      {kMax / 2, 80, 5000, kMax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " H " << c.headerSize << " L " << c.recordLength << " N "
                                    << c.recordsAllocated);
    FileDBIterator it("FileDBCRLStorage");
    it.slotNumber = c.slot;
    EXPECT_EQ(it.getFilePosition(c.headerSize, c.recordLength, c.recordsAllocated), c.expected);
    // Asking for a position must not move the iterator.
    EXPECT_EQ(it.slotNumber, c.slot);
  }
}

TEST(FileDBIterator, RecognisesOnlyItsOwnClassName) {
  // Held through the base class, so the calls below must reach the derived overrides.
  std::unique_ptr<ZEFDBIterator> it(new FileDBIterator("FileDBKeyPairStorage"));
  EXPECT_EQ(it->getTypeName(), ZEFString("FileDBIterator"));
  EXPECT_EQ(FileDBIterator::getClassName(), ZEFString("FileDBIterator"));
  EXPECT_TRUE(it->isKindOf("FileDBIterator"));
  for (const char* other : {"ZEFDBIterator", "", "FileDBIteratorX", "fileDBIterator", "FileDBKeyPairStorage"}) {
    EXPECT_FALSE(it->isKindOf(other)) << other;
  }
}
