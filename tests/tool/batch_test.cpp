// The tool's batches over the plug-in's batch entries: a batch that is not
// committed leaves nothing, a committed one everything. Skipped while the
// plug-in has no batch entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "longwork.h"
#include "pki.h"
#include "records.h"
#include "session.h"
#include "testsupport.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

TEST(ToolBatch, DropsWhatIsNotCommitted) {
  zefkeydb::Context context;
  zefkeydb::Plugin::load(context, std::string());
  if (!zefkeydb::Batch::available()) GTEST_SKIP() << "the plug-in has no batch entries";
  TempDir dir;
  makePki(dir.path());
  writeFile(dir.file("pw"), "batch password\n");
  ASSERT_EQ(ToolRunner(dir).run("create --db db --password-file pw").status, 0);
  const ZEFPasswordEncryptor password(ZEFString("batch password"));
  struct Case {
    const char* label;
    bool commit;
  };
  const Case cases[] = {{"dropped", false}, {"kept", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zefkeydb::Database db(context, dir.file("db"), password, 5);
    db.open(true);
    {
      zefkeydb::Batch batch(db);
      ASSERT_TRUE(batch.active());
      ZEFASNKeyRecord rec;
      rec.setLabel(zefkeydb::labelObject(c.label));
      rec.setCertificate(zefkeydb::certificateFromFile(dir.file(c.commit ? "leaf.pem" : "ca.pem")));
      db.manager().insertKey(rec);
      // Reads through the batch's manager see its change.
      EXPECT_NE(zefkeydb::keyByLabel(db.manager(), c.label), nullptr);
      if (c.commit) batch.commit();
    }
    db.close();
    ToolResult list = ToolRunner(dir).run("list --db db --password-file pw --json");
    EXPECT_EQ(list.out.find(std::string("\"label\":\"") + c.label + "\"") != std::string::npos, c.commit) << list;
  }
  zefkeydb::Plugin::unload();
}

}  // namespace
}  // namespace zeftest
