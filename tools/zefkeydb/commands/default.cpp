// default: the default key record, or make one the default.
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "longwork.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

const OptionalTextOption kSet{"set", "--set LABEL           make this key record the default"};

int run(Context& c, const Options& o) {
  if (o[kSet] && o[kSet]->empty()) throw UsageError("--set needs a label");
  auto db = openDatabase(c, o, o[kSet].has_value());
  ZEFDBManager& m = db->manager();
  c.step("default key in", db->keyFile());
  // Flags have no lookup kind of their own: the key table is walked.
  // Records are changed by their labels: the identifier a slot carries is
  // not always the one the index holds (a file whose slots' identifiers do
  // not rise is renumbered when it is read).
  std::vector<std::string> marked;
  std::vector<RecordView> views;
  forEachKey(m, [&](ZEFASNKeyRecord& r) {
    if ((r.getFlags() & ZEFASNKeyRecord::DefaultKey) == 0) return;
    marked.push_back(r.getLabel().getValue().str());
    views.push_back(viewOf(r));
  });

  if (!o[kSet]) {
    if (views.empty()) failNoRecord("no key record is the default");
    if (views.size() > 1) {
      std::cerr << "zefkeydb: warning: " << views.size() << " key records are marked default; 'zefkeydb default --set"
                << " LABEL' leaves one\n";
    }
    Json records = Json::array();
    std::string text;
    const int64_t t = now();
    for (const RecordView& v : views) {
      records.push(toJson(v, t));
      text += quoted(v.label) + " (record " + std::to_string(v.recordId) + "): " + v.subject + "\n";
    }
    emit(c, o, Json::object().set("records", std::move(records)), text);
    return 0;
  }

  std::unique_ptr<ZEFASNKeyRecord> target = requireKey(m, *o[kSet]);
  if (!target->hasPrivateKey()) failNoPrivateKey(__LINE__, *o[kSet], "; a default key needs one");
  const uint32_t targetId = recordIdOf(*target);
  // The others lose the flag before the target gets it: a failure on the way
  // leaves no default rather than two.
  Json cleared = Json::array();
  Batch batch(*db);
  for (const std::string& label : marked) {
    if (label == *o[kSet]) continue;
    std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(m, label);
    if (!r) continue;
    r->setFlags(r->getFlags() & ~static_cast<uint32_t>(ZEFASNKeyRecord::DefaultKey));
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *r);
    cleared.push(label);
  }
  if ((target->getFlags() & ZEFASNKeyRecord::DefaultKey) == 0) {
    target->setFlags(target->getFlags() | ZEFASNKeyRecord::DefaultKey);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *target);
  }
  batch.commit();
  Json j = Json::object();
  j.set("action", "default set");
  j.set("table", "keys");
  j.set("label", *o[kSet]);
  j.set("recordId", targetId);
  j.set("cleared", std::move(cleared));
  emit(c, o, j, quoted(*o[kSet]) + " (record " + std::to_string(targetId) + ") is the default key\n");
  return 0;
}

}  // namespace

extern const CommandDecl defaultCommand{"default",
                                        "default --db BASE [--set LABEL]",
                                        "the default key record, or make one the default",
                                        {&opt::db, &kSet},
                                        "",
                                        0,
                                        run,
                                        false};

}  // namespace zefkeydb
