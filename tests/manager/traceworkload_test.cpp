// One workload's whole trace, record by record, against the one stored in
// tests/data/trace-workload.txt: the component, the level and the text of
// every record the plug-in writes, in order. Moving code between classes or
// files must leave this trace as it is; a change that means to alter it
// regenerates the file with ZEF_TRACE_WORKLOAD_UPDATE=1 and shows the diff.
//
// Timestamps, thread ids, source paths and lines are left out of the
// comparison: they move with the code. The workload stays under the size at
// which connect decodes records on several threads, so the order of records
// is the same on every run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filedbiterator.h"
#include "managerfixture.h"
#include "zef/zefdbmanager.h"
#include "zef/zeferrors.h"
#include "zef/zeftrace.h"

namespace zefmgr {
namespace {

const char* const kStored = ZEF_TEST_DATA_DIR "/trace-workload.txt";

// "comp=0x8 level=0x80000000 ./dbfile/src/x:12 text" -> "0x8 0x80000000 text".
std::string recordOf(const std::string& line) {
  const size_t comp = line.find(" comp=");
  const size_t level = line.find(" level=", comp == std::string::npos ? 0 : comp);
  if (comp == std::string::npos || level == std::string::npos) return line;
  const size_t levelEnd = line.find(' ', level + 1);
  const size_t pathEnd = levelEnd == std::string::npos ? std::string::npos : line.find(' ', levelEnd + 1);
  std::string out = line.substr(comp + 6, level - comp - 6) + " " + line.substr(level + 7, levelEnd - level - 7);
  if (pathEnd != std::string::npos) out += line.substr(pathEnd);
  return out;
}

std::vector<std::string> recordsOf(const std::string& lines) {
  std::vector<std::string> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" comp=0x8 ") != std::string::npos) out.push_back(recordOf(line));
  }
  return out;
}

// The manager's inserts number the record they are given.
template <class R>
R& lvalue(R&& r) {
  return r;
}

class TraceWorkload : public ManagerTest {
 protected:
  // Every kind of change and lookup the manager offers, in one version.
  void workload(int create, int open) {
    auto m = connect(create);
    m->insertKey(lvalue(zeftest::keyRecord("key", 1)));
    m->insertKey(lvalue(zeftest::keyRecord("second key", 2)));
    m->insertKeyPair(lvalue(zeftest::keyPairRecord("pair")));
    m->insertCRL(lvalue(zeftest::crlRecord("crl", 1)));
    expectDBError(zef_err::kDuplicateLabel, [&] { m->insertKey(lvalue(zeftest::keyRecord("key", 3))); });

    const ZEFASNInteger one = ZEFDBUtility::recordIDToASN(1);
    std::unique_ptr<ZEFASNKeyRecord> key(m->getKeyByIndex(ZEFDBKeyKind::RecordID, one));
    ASSERT_NE(key, nullptr);
    std::unique_ptr<ZEFASNKeyRecord> byLabel(m->getKeyByIndex(ZEFDBKeyKind::Label, key->getLabel()));
    ASSERT_NE(byLabel, nullptr);
    EXPECT_EQ(m->getKeyCountByIndex(ZEFDBKeyKind::All, one), 2u);
    key->setLabel(ZEFASNLabelString(ZEFString("renamed key")));
    m->updateKeyByIndex(ZEFDBKeyKind::RecordID, *key);

    std::unique_ptr<ZEFDBIterator> it(m->getKeyIterator());
    while (std::unique_ptr<ZEFASNKeyRecord> r{m->getKeyNextRecord(*it)}) {
    }
    m->deleteKeyByIndex(ZEFDBKeyKind::RecordID, ZEFDBUtility::recordIDToASN(2));
    std::unique_ptr<ZEFASNCRLRecord> crl(m->getCRLByIndex(ZEFDBCRLKind::RecordID, one));
    ASSERT_NE(crl, nullptr);
    m->updateCRLByIndex(ZEFDBCRLKind::RecordID, *crl);
    m->deleteKeyPairByIndex(ZEFDBKeyPairKind::RecordID, one);

    m->beginBatch();
    m->insertKey(lvalue(zeftest::keyRecord("batch key", 4)));
    m->insertCRL(lvalue(zeftest::crlRecord("batch crl", 2)));
    m->endBatch(true);
    m->beginBatch();
    m->insertKey(lvalue(zeftest::keyRecord("dropped key", 5)));
    m->endBatch(false);

    m->setDBPassword(password("db secret"), password("new secret"), 0);
    m->setDBPasswordExpirationTime(1);
    m.reset();

    m = connect(open, ZEFDBConnectInfo::ReadOnly, password("new secret"));
    EXPECT_EQ(m->getKeyCountByIndex(ZEFDBKeyKind::All, one), 2u);
    expectDBError(zef_err::kNoWriteAccess, [&] { m->insertKey(lvalue(zeftest::keyRecord("refused", 6))); });
    m.reset();
    expectDBError(zef_err::kWrongPassword, [&] { connect(open, ZEFDBConnectInfo::ReadWrite, password("db secret")); });
    m = connect(open, ZEFDBConnectInfo::ReadWrite, password("new secret"));
    m->deleteDBOnDisconnect();
    m.reset();
  }
};

TEST_F(TraceWorkload, WholeTraceIsTheStoredOne) {
  std::ostringstream out;
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  t->setOutputStream(&out);
  t->setComponentMask(zef_trace::kAll);
  t->setLevelMask(zef_trace::kAll);
  t->setEnabled(true);
  workload(ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::OpenV3);
  workload(ZEFDBConnectInfo::CreateV4, ZEFDBConnectInfo::OpenV4);
  t->setEnabled(false);
  t->flush();
  t->setOutputStream(nullptr);
  const std::vector<std::string> got = recordsOf(out.str());
  ASSERT_GT(got.size(), 1000u) << "the workload wrote almost no trace";

  if (std::getenv("ZEF_TRACE_WORKLOAD_UPDATE") != nullptr) {
    std::ofstream f(kStored, std::ios::trunc);
    for (const std::string& r : got) f << r << '\n';
    ASSERT_TRUE(f.good()) << kStored;
    GTEST_SKIP() << "wrote " << got.size() << " records to " << kStored;
  }
  std::ifstream f(kStored);
  ASSERT_TRUE(f.good()) << kStored;
  std::vector<std::string> want;
  for (std::string line; std::getline(f, line);) want.push_back(line);
  // The first record that differs, with a few around it, says more than a
  // count.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return;
  std::ostringstream where;
  for (size_t k = i < 5 ? 0 : i - 5; k < i + 5; ++k) {
    where << k << ": " << (k < want.size() ? want[k] : "(end)") << "  |  " << (k < got.size() ? got[k] : "(end)")
          << "\n";
  }
  FAIL() << "trace differs at record " << i << " of " << want.size() << " stored, " << got.size()
         << " written (stored | written):\n"
         << where.str();
}

}  // namespace
}  // namespace zefmgr
