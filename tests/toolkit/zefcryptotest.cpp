// Digests and keyed digests against published vectors, the factory's
// "makes nothing" setting, random bytes and the password object.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"

namespace {

// Checks the digests, the algorithm factory, the random bytes and the password object. Published
// cases are read from text files by readVectors(), one VectorCase each, and go through digests
// made by a factory; other expected values come from OpenSSL's HMAC() or from a second digest of
// the same kind. A digest is used in the order reset(), update() any number of times, finish(),
// and a newly made one can skip the reset(). Passwords serve both as HMAC keys and as data, so
// their tests insist on exact lengths and on zero bytes being kept.
struct VectorCase {
  ZEFBuffer key;
  ZEFBuffer data;
  std::string digest;  // lower-case hex
  int line = 0;
};

// Each pair of digits becomes one byte, so "0aff" gives the two bytes 0a and ff, and empty text
// gives an empty buffer. An odd number of digits throws, as the last byte would be incomplete.
ZEFBuffer fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length: " + hex);
  ZEFBuffer out(hex.size() / 2);
  for (size_t i = 0; i < out.getLength(); ++i)
    out.getData()[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Strips blanks at both ends, including the carriage return that getline() leaves on files with
// CRLF line ends. Blanks inside the text stay, and a line of nothing but blanks becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Reads the cases of one section ("[NAME]") of a vector file: "key = hex",
// "data = hex" and "digest = hex" lines; a digest line ends a case; '#'
// starts a comment line.
std::vector<VectorCase> readVectors(const std::string& file, const std::string& section) {
  std::ifstream in(std::string(ZEF_TEST_DATA_DIR) + "/" + file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<VectorCase> cases;
  // Collects the fields of the case being read. A field that is not given stays empty, so a
  // section without keys can use the same reader.
  VectorCase current;
  std::string line;
  std::string inSection;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank lines, comments and other sections as well, so that the number in a message is
    // the line in the file.
    ++number;
    line = trim(line);
    // Skipping empty lines here is also what allows front() and back() below, which need at least
    // one character.
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      inSection = line.substr(1, line.size() - 2);
      continue;
    }
    // Comes before the line is split, so fields of another section are neither stored nor checked.
    if (inSection != section) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error(file + ":" + std::to_string(number) + ": no '='");
    std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (name == "key") {
      current.key = fromHex(value);
    } else if (name == "data") {
      current.data = fromHex(value);
    } else if (name == "digest") {
      current.digest = value;
      current.line = number;
      // Only a digest line stores a case, so key and data have to stand before it. Starting afresh
      // afterwards keeps a key from leaking into the next case.
      cases.push_back(current);
      current = VectorCase();
    } else {
      // A misspelt field name stops the test here; if it were ignored, the case would run with an
      // empty key or empty data.
      throw std::runtime_error(file + ":" + std::to_string(number) + ": unknown field " + name);
    }
  }
  return cases;
}

using KeyedMaker = std::function<std::unique_ptr<ZEFDigest>(const ZEFAlgorithmFactory&, const ZEFPasswordEncryptor&)>;

// Ties a section of a vector file to the factory method it tests, so that one loop serves both
// HMACs. size is the digest length in bytes.
struct KeyedSuite {
  const char* file;
  const char* section;
  size_t size;
  KeyedMaker make;
};

const KeyedSuite kKeyedSuites[] = {
    {"rfc2202-hmac-sha1.vec", "HMAC-SHA1", 20,
     [](const ZEFAlgorithmFactory& f, const ZEFPasswordEncryptor& k) { return f.makeKeyedDigest20(k); }},
    {"rfc4231-hmac-sha384.vec", "HMAC-SHA384", 48,
     [](const ZEFAlgorithmFactory& f, const ZEFPasswordEncryptor& k) { return f.makeKeyedDigest48(k); }},
};

TEST(KeyedDigest, MatchesPublishedVectorsWithThePasswordAsKey) {
  for (const KeyedSuite& suite : kKeyedSuites) {
    std::vector<VectorCase> cases = readVectors(suite.file, suite.section);
    // A wrong section name yields an empty list, and the loop below would then pass without
    // testing anything.
    ASSERT_GE(cases.size(), 6u) << suite.file;
    for (const VectorCase& c : cases) {
      SCOPED_TRACE(std::string(suite.file) + ":" + std::to_string(c.line));
      ZEFPasswordEncryptor key(c.key.getData(), c.key.getLength());
      std::unique_ptr<ZEFDigest> d = suite.make(ZEFAlgorithmFactory::getDefault(), key);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->getSize(), suite.size);
      d->reset();
      d->update(c.data);
      EXPECT_EQ(d->finish().toHex(), c.digest);
      // reset() starts again with the same key; the data may come in pieces.
      d->reset();
      // Rounds down, so 7 bytes are split into 3 and 4. With 0 or 1 byte the first piece is empty,
      // and an update of length zero must leave the result unchanged.
      const size_t half = c.data.getLength() / 2;
      d->update(c.data.getData(), half);
      d->update(c.data.getData() + half, c.data.getLength() - half);
      EXPECT_EQ(d->finish().toHex(), c.digest);
    }
  }
}

TEST(KeyedDigest, KeyIsEveryPasswordByteIncludingZeroBytes) {
  // A key cut at its first zero byte, or an empty key mishandled, would
  // still produce 20 bytes; compare with a one-shot HMAC over the same bytes.
  const std::string keys[] = {std::string(), std::string("ab\0cd", 5), std::string("\0", 1)};
  const std::string data = "slot bytes";
  for (const std::string& k : keys) {
    ZEFPasswordEncryptor key(k.data(), k.size());
    std::unique_ptr<ZEFDigest> d = ZEFAlgorithmFactory::getDefault().makeKeyedDigest20(key);
    ASSERT_NE(d, nullptr);
    // There is no reset() before this update: a digest has to be ready for data as soon as it is
    // made.
    d->update(data.data(), data.size());
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Gives HMAC() a valid pointer for the empty key. The length passed with it is 0, so this byte
    // does not become part of the key.
    static const unsigned char kNone[1] = {0};
    HMAC(EVP_sha1(), k.empty() ? kNone : reinterpret_cast<const unsigned char*>(k.data()), static_cast<int>(k.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected, &n);
    EXPECT_EQ(d->finish(), ZEFBuffer(expected, n)) << "key length " << k.size();
  }
  // RFC 2104 keys are padded with zeros, so "ab" and "ab\0" are the same
  // key; "ab\0cd" and "ab" must not be.
  ZEFPasswordEncryptor withZero("ab\0cd", 5);
  ZEFPasswordEncryptor cut("ab", 2);
  auto a = ZEFAlgorithmFactory::getDefault().makeKeyedDigest48(withZero);
  auto b = ZEFAlgorithmFactory::getDefault().makeKeyedDigest48(cut);
  // Neither digest has been given data, so a difference can come only from the key.
  EXPECT_NE(a->finish(), b->finish());
}

TEST(MessageDigest, MD5MatchesRFC1321AndTakesThePasswordBytes) {
  std::vector<VectorCase> cases = readVectors("rfc1321-md5.vec", "MD5");
  // The RFC's test suite has seven cases, and the exact count shows if the reader loses one.
  ASSERT_EQ(cases.size(), 7u);
  std::unique_ptr<ZEFDigest> d = ZEFAlgorithmFactory::getDefault().makeMD5();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getSize(), 16u);
  // One object reused for every case, as a header reuses its digest.
  for (const VectorCase& c : cases) {
    SCOPED_TRACE("rfc1321-md5.vec:" + std::to_string(c.line));
    d->reset();
    d->update(c.data);
    EXPECT_EQ(d->finish().toHex(), c.digest);
    // The same bytes handed over as a password object.
    d->reset();
    d->update(ZEFPasswordEncryptor(c.data.getData(), c.data.getLength()));
    EXPECT_EQ(d->finish().toHex(), c.digest);
  }
}

TEST(Digest, CloneResumesFromTheSavedStateIndependentlyOfTheOriginal) {
  const ZEFPasswordEncryptor key("pass\0word", 9);
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  // Each call makes a fresh digest. The lambdas hold f and key by reference, which works because
  // both live until the test ends.
  const std::function<std::unique_ptr<ZEFDigest>()> makers[] = {
      [&] { return f.makeMD5(); }, [&] { return f.makeSHA1(); }, [&] { return f.makeKeyedDigest20(key); },
      [&] { return f.makeKeyedDigest48(key); }};
  const std::string prefix = "common part and header hash";
  const std::string a = "slot 0 bytes";
  const std::string b = "another slot 0";
  // Gives the expected value in a single pass. The reset() discards what the digest took in
  // before, so one reference object serves all the comparisons.
  auto oneShot = [](ZEFDigest& d, const std::string& text) {
    d.reset();
    d.update(text.data(), text.size());
    return d.finish().toHex();
  };
  for (const auto& make : makers) {
    std::unique_ptr<ZEFDigest> reference = make();
    std::unique_ptr<ZEFDigest> running = make();
    running->update(prefix.data(), prefix.size());
    // Taken after the prefix and before any tail, so this state stands for the prefix alone.
    std::unique_ptr<ZEFDigest> saved = running->clone();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getSize(), running->getSize());
    // The original goes on and finishes; the saved state is untouched and
    // can be resumed twice, each time through a clone of its own.
    running->update(a.data(), a.size());
    EXPECT_EQ(running->finish().toHex(), oneShot(*reference, prefix + a));
    for (const std::string& tail : {b, a}) {
      // saved itself is never updated or finished. Were it used directly, the second tail would no
      // longer start from the bare prefix.
      std::unique_ptr<ZEFDigest> resumed = saved->clone();
      resumed->update(tail.data(), tail.size());
      EXPECT_EQ(resumed->finish().toHex(), oneShot(*reference, prefix + tail));
    }
    // A clone keeps the key across reset().
    std::unique_ptr<ZEFDigest> again = saved->clone();
    // The reset() inside oneShot() drops the prefix, so the result is the digest of b alone; with
    // a lost key the two keyed kinds would differ from the reference.
    EXPECT_EQ(oneShot(*again, b), oneShot(*reference, b));
  }
}

TEST(AlgorithmFactory, MakesOnlyWhatItIsSetUpToMake) {
  const ZEFPasswordEncryptor key("k", 1);
  // Records for each make method whether it returned an object.
  struct Made {
    bool md5, sha1, sha256, keyed20, keyed48;
  };
  // A factory answers a request for an algorithm it lacks with a null pointer, not an exception.
  // The digests made here are destroyed at once, since only their presence matters.
  auto probe = [&key](const ZEFAlgorithmFactory& f) {
    return Made{f.makeMD5() != nullptr, f.makeSHA1() != nullptr, f.makeSHA256() != nullptr,
                f.makeKeyedDigest20(key) != nullptr, f.makeKeyedDigest48(key) != nullptr};
  };
  // available is a set of bits, one for each algorithm. A keyed digest does not bring its plain
  // digest along or need it: HMAC_SHA384 alone enables keyed48 and nothing else in the table.
  struct Case {
    unsigned available;
    Made expected;
  } const cases[] = {
      {ZEFAlgorithmFactory::AllAlgorithms, {true, true, true, true, true}},
      {0, {false, false, false, false, false}},
      {ZEFAlgorithmFactory::AllAlgorithms & ~ZEFAlgorithmFactory::MD5, {false, true, true, true, true}},
      {ZEFAlgorithmFactory::HMAC_SHA1 | ZEFAlgorithmFactory::SHA1, {false, true, false, true, false}},
      {ZEFAlgorithmFactory::HMAC_SHA384, {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    ZEFAlgorithmFactory original(c.available);
    ZEFAlgorithmFactory copied(original);  // copies keep the setting
    for (const ZEFAlgorithmFactory* f : {&original, &copied}) {
      Made m = probe(*f);
      EXPECT_EQ(m.md5, c.expected.md5);
      EXPECT_EQ(m.sha1, c.expected.sha1);
      EXPECT_EQ(m.sha256, c.expected.sha256);
      EXPECT_EQ(m.keyed20, c.expected.keyed20);
      EXPECT_EQ(m.keyed48, c.expected.keyed48);
    }
  }
  EXPECT_EQ(ZEFAlgorithmFactory::getDefault().getAvailable(), unsigned(ZEFAlgorithmFactory::AllAlgorithms));
}

TEST(RandomData, GivesTheLengthAskedAndFreshBytes) {
  // A length of 0 is a valid request and gives an empty buffer.
  for (size_t n : {size_t(0), size_t(1), size_t(23), size_t(4096)}) {
    EXPECT_EQ(ZEFKRYUtility::generateRandomData(n).getLength(), n);
  }
  ZEFBuffer seed("seed", 4);
  ZEFBuffer a = ZEFKRYUtility::generateRandomData(32, &seed, &ZEFAlgorithmFactory::getDefault());
  ZEFBuffer b = ZEFKRYUtility::generateRandomData(32, &seed);
  // Two random results of 32 bytes are equal with a chance of 1 in 2^256, so this check does not
  // fail by accident.
  EXPECT_NE(a, b);  // a seed is mixed in, it does not make the output repeatable
}

TEST(PasswordEncryptor, PresenceLengthAndClearBytes) {
  // The zero byte would end a C string after one character and 0xff is negative as a signed char,
  // so both show whether bytes and length survive.
  const std::string bytes("p\0w\xff", 4);
  struct Case {
    const char* name;
    ZEFPasswordEncryptor password;
    bool has, notEmpty;
    std::string clear;
  } const cases[] = {
      {"absent", ZEFPasswordEncryptor(), false, false, ""},
      {"empty", ZEFPasswordEncryptor("", 0), true, false, ""},
      {"from string", ZEFPasswordEncryptor(ZEFString(bytes)), true, true, bytes},
      {"from bytes", ZEFPasswordEncryptor(bytes.data(), bytes.size()), true, true, bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.password.hasPassword(), c.has);
    EXPECT_EQ(c.password.isNotEmpty(), c.notEmpty);
    // The length is 0 for an absent and for an empty password, so only hasPassword() tells the two
    // apart.
    EXPECT_EQ(c.password.getLength(), c.clear.size());
    ZEFBuffer clear = c.password.clearBytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clear.getData()), clear.getLength()), c.clear);
  }
}

TEST(PasswordEncryptor, EqualityComparesPresenceLengthAndBytes) {
  const ZEFPasswordEncryptor absent;
  const ZEFPasswordEncryptor empty("", 0);
  const ZEFPasswordEncryptor abc("abc", 3);
  const ZEFPasswordEncryptor abc2("abc", 3);
  const ZEFPasswordEncryptor abd("abd", 3);
  const ZEFPasswordEncryptor abcd("abcd", 4);
  // Four bytes long. A comparison that stops at the first zero byte would take it for "abc".
  const ZEFPasswordEncryptor abcZero("abc\0", 4);
  EXPECT_TRUE(abc == abc2);
  EXPECT_TRUE(absent == ZEFPasswordEncryptor());
  EXPECT_TRUE(empty == ZEFPasswordEncryptor("", 0));
  // No password and an empty password are different values, although both have no bytes.
  EXPECT_FALSE(absent == empty);
  EXPECT_FALSE(abc == abd);
  EXPECT_FALSE(abc == abcd);
  EXPECT_FALSE(abc == abcZero);
  EXPECT_TRUE(abc != abd);
}

TEST(PasswordEncryptor, CopiesAndAssignmentsCarryTheValue) {
  ZEFPasswordEncryptor original("secret", 6);
  ZEFPasswordEncryptor copy(original);
  EXPECT_TRUE(copy == original);
  ZEFPasswordEncryptor assigned;
  assigned = original;
  EXPECT_TRUE(assigned == original);
  assigned = ZEFPasswordEncryptor();  // reassignment drops the old bytes and presence
  EXPECT_FALSE(assigned.hasPassword());
  EXPECT_EQ(assigned.getLength(), 0u);
  const ZEFPasswordEncryptor& self = assigned;  // via a reference: clang rejects x = x
  assigned = self;                              // self-assignment keeps the value
  EXPECT_FALSE(assigned.hasPassword());
  const ZEFPasswordEncryptor& sameCopy = copy;
  // Self-assignment with real bytes in place. Code that released its own bytes before copying
  // would lose "secret" here, which the absent password above cannot show.
  copy = sameCopy;
  EXPECT_TRUE(copy == original);
}

}  // namespace
