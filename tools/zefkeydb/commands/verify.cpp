// verify: check hashes, sizes and every record.
#include <iostream>

#include "commands.h"
#include "longwork.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

int run(Context& c, const Options& o) {
  // Faults are gathered here instead of ending the run, so one pass can report several. An empty
  // list is what makes the database sound and the exit status 0.
  std::vector<std::string> problems;
  Json tables = Json::array();
  size_t total = 0;
  // The session is made by hand rather than by openDatabase, so that a failing open can be caught
  // and listed as a problem. A failure to get the password still ends the command.
  Database db(c, o[opt::db], databasePassword(c, o, false), o[opt::wait]);
  try {
    db.open(false);
  } catch (const ZEFException& e) {
    problems.push_back(describeException(c, e));
  }
  if (problems.empty()) {
    ZEFDBManager& m = db.manager();
    for (Table t : allTables()) {
      const std::string file = fileOf(db, t);
      // A file that is there while its table is not enabled is a problem. Enabling it again either
      // throws the reason or leaves it disabled, and both outcomes are recorded.
      if (!tableEnabled(m, t) && fileExists(file)) {
        try {
          c.step("open", file);
          enableTable(m, t);
          if (!tableEnabled(m, t)) problems.push_back("open " + file + ": the table file cannot be opened");
        } catch (const ZEFException& e) {
          problems.push_back(describeException(c, e));
        }
      }
      // A table without a file is no problem: it is skipped and gets no entry in the tables list.
      if (!tableEnabled(m, t)) continue;
      size_t n = 0;
      std::string last = "the first record";
      // Catches per record, so the walk goes on to the next one after a bad record. Interrupted
      // derives from neither caught type and is thrown by record, outside check, so it still ends
      // the command.
      auto check = [&](const std::string& what, const std::function<void()>& f) {
        try {
          f();
        } catch (const ZEFException& e) {
          problems.push_back(std::string(tableName(t)) + " " + what + ": " + describeException(c, e));
        } catch (const std::exception& e) {
          problems.push_back(std::string(tableName(t)) + " " + what + ": " + e.what());
        }
      };
      // The step is emptied because the problem texts below name the table and the record
      // themselves.
      c.step("", "");
      try {
        // Runs before check, so n counts bad records too and last already names the record under
        // test. If the walk itself throws, last tells how far it got.
        auto record = [&](const ZEFASNRecord& r) {
          checkInterrupt(0);  // verify only reads: nothing to keep or drop
          ++n;
          last = "record " + std::to_string(recordIdOf(r)) + " '" + r.getLabel().getValue().str() + "'";
        };
        switch (t) {
          case Table::Keys:
            forEachKey(m, [&](ZEFASNKeyRecord& r) {
              record(r);
              check(last, [&] {
                viewOf(r);
                // The decrypted key is discarded; what counts is whether decryptKey throws.
                // Records without a private key, such as plain certificates, are only decoded by
                // viewOf.
                if (r.hasPrivateKey()) decryptKey(r.getPrivateKey(), db.password());
              });
            });
            break;
          case Table::Requests:
            forEachKeyPair(m, [&](ZEFASNKeyPairRecord& r) {
              record(r);
              check(last, [&] {
                viewOf(r);
                // Unlike key records, a request is expected to have its private key, so there is
                // no test for one.
                decryptKey(r.getKeyPair().getPrivateKey(), db.password());
              });
            });
            break;
          case Table::CRLs:
            forEachCRL(m, [&](ZEFASNCRLRecord& r) {
              record(r);
              check(last, [&] { viewOf(r); });
            });
            break;
        }
      } catch (const ZEFException& e) {
        // The walk itself failed: the slots after this point are not read.
        problems.push_back(std::string(tableName(t)) + " after " + last + ": " + describeException(c, e));
      }
      total += n;
      Json jt = Json::object();
      jt.set("table", tableName(t));
      jt.set("file", file);
      jt.set("records", static_cast<int64_t>(n));
      tables.push(std::move(jt));
    }
  }
  // Closed before the report is written; nothing below needs the manager.
  db.close();
  Json list = Json::array();
  std::string text;
  for (const auto& p : problems) {
    list.push(p);
    text += p + "\n";
  }
  if (problems.empty()) text += o[opt::db] + ": sound (" + std::to_string(total) + " records)\n";
  Json j = Json::object();
  j.set("base", o[opt::db]);
  j.set("sound", problems.empty());
  j.set("records", static_cast<int64_t>(total));
  j.set("tables", std::move(tables));
  j.set("problems", std::move(list));
  emit(c, o, j, text);
  if (!problems.empty()) {
    std::cerr << "zefkeydb: verify " << o[opt::db] << ": " << problems.size() << " problem"
              << (problems.size() == 1 ? "" : "s") << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

extern const CommandDecl verifyCommand{
    "verify", "verify --db BASE", "check hashes, sizes and every record", {&opt::db}, "", 0, run, false};

}  // namespace zefkeydb
