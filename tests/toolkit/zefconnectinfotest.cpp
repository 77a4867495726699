// Connection descriptions: kinds, copies and factories.
#include <gtest/gtest.h>

#include <memory>

#include "zef/zefconnectinfo.h"
#include "zef/zefdbmanager.h"

namespace {

// Builds connection descriptions of three kinds and checks them through their common base
// ZEFDBConnectInfo. The first test asks each kind for its name, its kinds and its image; the
// second copies descriptions, changes the copy and looks at the original again. What a description
// owns, such as the password and the factory, is duplicated by copy(), while the image of a STRING
// stays the caller's object.
TEST(ConnectInfo, EachKindAnswersForItsOwnNameAndTheBase) {
  // Declared before the description that refers to it, because str keeps the address and the image
  // has to outlive it.
  ZEFString image;
  const ZEFPasswordEncryptor pw("pw", 2);
  ZEFDBConnectInfo::FILE file("/db/base", pw, ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, ".k", ".p", ".c");
  ZEFDBConnectInfo::STRING str("mem", image, pw, ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite);
  ZEFDBConnectInfo::OBJECT obj("obj", pw, ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadOnly);
  const ZEFDBConnectInfo* all[] = {&file, &str, &obj};
  const char* names[] = {"ZEFDBConnectInfo::FILE", "ZEFDBConnectInfo::STRING", "ZEFDBConnectInfo::OBJECT"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i]->getTypeName(), ZEFString(names[i]));
    EXPECT_TRUE(all[i]->isKindOf("ZEFDBConnectInfo"));
    // Of the nine combinations only the three on the diagonal may be true, so no kind passes for a
    // sibling.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(all[i]->isKindOf(names[j]), i == j) << names[i] << " as " << names[j];
    EXPECT_FALSE(all[i]->isKindOf("ZEFDBManager"));
  }
  EXPECT_EQ(file.getImage(), nullptr);
  EXPECT_EQ(str.getImage(), &image);
}

TEST(ConnectInfo, CopyIsIndependentAndAStringCopySharesTheImage) {
  ZEFString image("bytes");
  // Holds the expected setting for the comparison below, since the factory handed to the
  // description is gone by then.
  ZEFAlgorithmFactory onlyMD5(ZEFAlgorithmFactory::MD5);
  auto* factory = new ZEFAlgorithmFactory(ZEFAlgorithmFactory::MD5);
  ZEFDBConnectInfo::STRING original("mem", image, ZEFPasswordEncryptor("pw", 2), ZEFDBConnectInfo::CreateV4,
                                    ZEFDBConnectInfo::ReadWrite, factory);
  delete factory;  // the description keeps its own copy
  original.setVersion6Requested(true);
  std::unique_ptr<ZEFDBConnectInfo> copy(original.copy());
  ASSERT_TRUE(copy->isKindOf("ZEFDBConnectInfo::STRING"));
  EXPECT_EQ(copy->getImage(), &image);
  EXPECT_EQ(copy->getName(), ZEFString("mem"));
  EXPECT_EQ(copy->getConnectType(), ZEFDBConnectInfo::CreateV4);
  EXPECT_EQ(copy->getAccessMode(), ZEFDBConnectInfo::ReadWrite);
  EXPECT_TRUE(copy->getVersion6Requested());
  EXPECT_TRUE(copy->hasAlgorithmFactory());
  EXPECT_EQ(copy->getAlgorithmFactory().getAvailable(), onlyMD5.getAvailable());
  // Same setting but a different object, unlike the image, whose address is shared.
  EXPECT_NE(&copy->getAlgorithmFactory(), &original.getAlgorithmFactory());
  EXPECT_TRUE(copy->getPassword() == original.getPassword());

  // Changing the copy and then reading the original shows that the two share neither password nor
  // flag.
  copy->setLogicalDBPassword(ZEFPasswordEncryptor("other", 5));
  copy->setVersion6Requested(false);
  EXPECT_TRUE(original.getPassword() == ZEFPasswordEncryptor("pw", 2));
  EXPECT_TRUE(original.getVersion6Requested());

  ZEFDBConnectInfo::FILE file("base", ZEFPasswordEncryptor(), 1, 0, ".keydb", ".rdb", ".crl");
  std::unique_ptr<ZEFDBConnectInfo> fileCopy(file.copy());
  EXPECT_TRUE(fileCopy->isKindOf(ZEFDBConnectInfo::FILE::getClassName()));
  EXPECT_EQ(fileCopy->getKeySuffix(), ZEFString(".keydb"));
  EXPECT_EQ(fileCopy->getKeyPairSuffix(), ZEFString(".rdb"));
  EXPECT_EQ(fileCopy->getCRLSuffix(), ZEFString(".crl"));
  EXPECT_FALSE(fileCopy->getPassword().hasPassword());
  EXPECT_FALSE(fileCopy->hasAlgorithmFactory());
  // With no factory of its own a description answers with the shared default object, so
  // getAlgorithmFactory() can be called even when hasAlgorithmFactory() is false.
  EXPECT_EQ(&fileCopy->getAlgorithmFactory(), &ZEFAlgorithmFactory::getDefault());
}

}  // namespace
