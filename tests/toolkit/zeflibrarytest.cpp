// The registry and the loader, with fixture libraries built beside the
// toolkit library: libzeftkfixture_64.so registers "zeftkfixture";
// libzeftknoentry_64.so registers only "zeftkelsewhere".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zef/zefcrypto.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeflibrary.h"

namespace {

void* first(void* p) { return p; }
void* second(void* p) { return p; }

TEST(LibraryRegistry, EntriesStayUntilTheirFunctionIsRemoved) {
  ZEFLibraryManager::addLibEntry("zeftk.a", first);
  ZEFLibraryManager::addLibEntry("zeftk.b", first);
  ZEFLibraryManager::addLibEntry("zeftk.c", second);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.a"), &first);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.c"), &second);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.none"), nullptr);
  ZEFLibraryManager::removeLibEntries(first);  // every entry naming it
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.a"), nullptr);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.b"), nullptr);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.c"), &second);
  ZEFLibraryManager::removeLibEntries(second);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftk.c"), nullptr);
}

TEST(LibraryLoader, MapsRegistryNamesToFilesBesideTheToolkit) {
  EXPECT_EQ(ZEFLibraryManager::libraryFileName("zef8dbfl"), "libzef8dbfl_64.so");
  EXPECT_EQ(ZEFLibraryManager::toolkitDirectory(), ZEF_LIB_DIR);
}

TEST(LibraryLoader, LoadsByRegistryNameCountsUsesAndUnloadRemovesTheEntry) {
  const ZEFString name("zeftkfixture");
  ASSERT_EQ(ZEFLibraryManager::findLibEntry(name), nullptr);
  ZEFLibraryFunction fn = ZEFLibraryManager::loadLibrary(name);
  ASSERT_NE(fn, nullptr);
  int token = 0;
  EXPECT_EQ(fn(&token), &token);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry(name), fn);
  EXPECT_EQ(ZEFLibraryManager::loadedPath(name), std::string(ZEF_LIB_DIR) + "/libzeftkfixture_64.so");
  auto entry = reinterpret_cast<const char* (*)()>(ZEFLibraryManager::findSymbol(name, "zeftk_fixture_entry"));
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry(), "zeftkfixture");
  EXPECT_EQ(ZEFLibraryManager::findSymbol(name, "no_such_symbol"), nullptr);

  EXPECT_EQ(ZEFLibraryManager::loadLibrary(name), fn);  // a second use
  ZEFLibraryManager::unloadLibrary(name);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry(name), fn);  // still one use left
  ZEFLibraryManager::unloadLibrary(name);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry(name), nullptr);
  EXPECT_EQ(ZEFLibraryManager::loadedPath(name), "");
  EXPECT_EQ(ZEFLibraryManager::findSymbol(name, "zeftk_fixture_entry"), nullptr);
  ZEFLibraryManager::unloadLibrary(name);  // not loaded: nothing happens

  // Loadable again after the last use went.
  ASSERT_NE(ZEFLibraryManager::loadLibrary(name), nullptr);
  ZEFLibraryManager::unloadLibrary(name);
  EXPECT_EQ(ZEFLibraryManager::findLibEntry(name), nullptr);
}

TEST(LibraryLoader, FailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    long code;
    const char* inMessage;
  } const cases[] = {
      {"zeftkmissing", zef_err::kLibraryLoad, "libzeftkmissing_64.so"},
      {"zeftknoentry", zef_err::kLibraryEntry, "zeftknoentry"},
      {"../zeftkfixture", zef_err::kToolkitArgument, ""},
      {"", zef_err::kToolkitArgument, ""},
  };
  for (const Case& c : cases) {
    try {
      ZEFLibraryManager::loadLibrary(c.name);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const ZEFException& e) {
      EXPECT_EQ(e.getError(), c.code) << c.name;
      EXPECT_NE(e.getMessage().find(c.inMessage), std::string::npos) << e.what();
    }
    EXPECT_EQ(ZEFLibraryManager::loadedPath(c.name), "");
  }
  // The library without the entry was unloaded again, taking its other entry with it.
  EXPECT_EQ(ZEFLibraryManager::findLibEntry("zeftkelsewhere"), nullptr);
}

// An inner global object that goes does not take away what the outer one
// set up: digests still compute (SHA-1 of "abc", FIPS 180-1).
TEST(LibraryGlobal, NestsWithoutHarm) {
  ZEFCMSGlobal outer;
  { ZEFCMSGlobal inner; }
  std::unique_ptr<ZEFDigest> sha1 = ZEFAlgorithmFactory::getDefault().makeSHA1();
  ASSERT_NE(sha1, nullptr);
  sha1->update("abc", 3);
  const ZEFBuffer d = sha1->finish();
  ASSERT_EQ(d.getLength(), 20u);
  EXPECT_EQ(d.getData()[0], 0xA9);
  EXPECT_EQ(d.getData()[19], 0x9D);
}

}  // namespace
