// label: the database label.
#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Opens the database, reads its label once and hands emit both forms: a JSON object with one
// field, and the bare label with a newline.
int run(Context& c, const Options& o) {
  auto db = openDatabase(c, o, false);
  c.step("label", db->keyFile());
  const std::string label = db->manager().getDBLabel().str();
  emit(c, o, Json::object().set("label", label), label + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl labelCommand{"label", "label --db BASE", "the database label", {&opt::db}, "", 0, run, false};

}  // namespace zefkeydb
