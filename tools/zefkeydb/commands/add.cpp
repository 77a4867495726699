// add: a certificate without key, or every certificate of a PEM bundle.
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "longwork.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Adds one certificate under a given label, or each certificate of a PEM bundle under a label made
// from its subject. A bundle goes through two passes in addBundle: the first splits the text,
// decodes each block and compares it with the table, changing nothing; the second inserts what is
// left in one batch. The count of each outcome travels back in a BundleSummary, which run turns
// into the report. The first pass has to finish before the batch starts, since that is what lets a
// bad certificate stop the bundle with nothing added.
constexpr const char* kSource = "./tools/zefkeydb/commands/add";

// Read through o[kSkipBad], so it also has to be in the option list of addCommand below.
const FlagOption kSkipBad{"skip-bad"};

// The PEM blocks of a label in a text, each decoded on its own so that one
// bad block does not spoil the others.
std::vector<std::string> pemBlocks(const std::string& text, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  std::vector<std::string> blocks;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(begin, pos);
    if (b == std::string::npos) break;
    size_t e = text.find(end, b);
    if (e == std::string::npos) {
      // A block without its END line runs to the end of the text and is kept, so that addBundle
      // can refuse it by position instead of losing it silently.
      blocks.push_back(text.substr(b));
      break;
    }
    // Copies from BEGIN through the END line and puts back the newline the cut leaves off. With
    // BEGIN at 100 and the 25-character END line at 900, 825 bytes are copied and the search goes
    // on at 925.
    blocks.push_back(text.substr(b, e + end.size() - b) + "\n");
    pos = e + end.size();
  }
  return blocks;
}

// Lines of a text, counted forwards: line(pos) is the line (from 1) at
// which byte pos lies, for positions that only grow.
class LineCounter {
 public:
  explicit LineCounter(const std::string& text) : text_(text) {}
  size_t line(size_t pos) {
    for (; done_ < pos && done_ < text_.size(); ++done_) line_ += text_[done_] == '\n' ? 1 : 0;
    return line_;
  }

 private:
  // Only a reference is held: the text must outlive the counter.
  const std::string& text_;
  size_t done_ = 0;
  size_t line_ = 1;
};

// The record of the keys table that holds one of the certificate's unique
// keys other than the label, or null.
std::unique_ptr<ZEFASNKeyRecord> holderOf(ZEFDBManager& m, const ZEFASNCertificate& cert, long& code) {
  // The first key that matches decides the code, and code is left alone when none does.
  for (long c : {zef_err::kDuplicateSignature, zef_err::kDuplicateUnsignedCert, zef_err::kDuplicateIssuerSerial}) {
    if (auto r = collidingRecord(m, cert, c)) {
      code = c;
      return r;
    }
  }
  return nullptr;
}

int run(Context& c, const Options& o) {
  // The two sides are equal when both options are missing and when both are given, so one test
  // refuses both cases.
  if (o[opt::bundle].empty() == o[opt::cert].empty())
    throw UsageError("'add' needs either --label L --cert FILE or --bundle FILE");
  if (!o[opt::bundle].empty() && !o[opt::label].empty())
    throw UsageError("--bundle takes its labels from the certificates");
  if (o[kSkipBad] && o[opt::bundle].empty()) throw UsageError("--skip-bad needs --bundle FILE");
  if (!o[opt::cert].empty()) require(o[opt::label], "--label L", o);
  ZEFASNCertificate cert;
  // The file is read before the database is opened, so an unreadable certificate fails first.
  if (!o[opt::cert].empty()) {
    c.step("read certificate", o[opt::cert]);
    cert = certificateFromFile(o[opt::cert]);
  }
  auto db = openDatabase(c, o, true);
  if (!o[opt::bundle].empty()) {
    BundleSummary s = addBundle(*db, o[opt::bundle], o[opt::trusted], o[kSkipBad]);
    // Each block ends in exactly one of the three counts, so the sum is the number of blocks. Five
    // blocks with three new, one present and one refused report "added 3, skipped 1 (already
    // present), refused 1 of 5 certificates".
    const size_t total = s.added + s.skipped + s.refused;
    Json refused = Json::array();
    for (const auto& line : s.refusedLines) refused.push(line);
    Json j = Json::object();
    j.set("action", "added");
    j.set("table", "keys");
    j.set("added", static_cast<int64_t>(s.added));
    j.set("skipped", static_cast<int64_t>(s.skipped));
    j.set("refused", static_cast<int64_t>(s.refused));
    j.set("total", static_cast<int64_t>(total));
    j.set("refusedCertificates", std::move(refused));
    emit(c, o, j,
         "added " + std::to_string(s.added) + ", skipped " + std::to_string(s.skipped) +
             " (already present), refused " + std::to_string(s.refused) + " of " + std::to_string(total) +
             " certificates\n");
    return 0;
  }
  c.step("add " + quoted(o[opt::label]) + " to", db->keyFile());
  // The label is used as given. No suffix is tried here, so a label already taken makes the insert
  // fail.
  ZEFASNKeyRecord rec = keyRecord(o[opt::label], cert, o[opt::trusted]);
  db->manager().insertKey(rec);
  emit(c, o, recordResult("added", Table::Keys, o[opt::label], recordIdOf(rec)),
       recordText("added", Table::Keys, o[opt::label], recordIdOf(rec)));
  return 0;
}

}  // namespace

BundleSummary addBundle(Database& db, const std::string& path, bool trusted, bool skipBad) {
  Context& c = db.context();
  c.step("read bundle", path);
  const std::string text = readInputFile(path);
  const std::vector<std::string> blocks = pemBlocks(text, "CERTIFICATE");
  if (blocks.empty()) {
    throw ToolException(kSource, __LINE__, zef_err::kPEM, "no CERTIFICATE block in the bundle");
  }
  ZEFDBManager& m = db.manager();
  BundleSummary summary;

  // Every certificate is decoded and checked against the table before
  // anything changes: one that cannot be added stops the bundle with nothing
  // added (unless skipBad), named by its position and line in the file.
  struct Entry {
    ZEFASNCertificate cert;
    std::string name;
  };
  std::vector<Entry> entries;
  size_t searchFrom = 0;
  LineCounter lines(text);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // pemBlocks found the same BEGIN lines in the same order.
    const size_t at = text.find("-----BEGIN CERTIFICATE-----", searchFrom);
    // One past the BEGIN just found, so the next round finds a later one and the positions given
    // to lines only grow.
    searchFrom = at == std::string::npos ? searchFrom : at + 1;
    const std::string position = "certificate " + std::to_string(i + 1) + " (line " +
                                 std::to_string(at == std::string::npos ? 0 : lines.line(at)) + ")";
    c.step("read " + position + " of", path);
    Entry e;
    try {
      std::vector<ZEFBuffer> der = ZEFASNUtility::decodePEM(blocks[i], "CERTIFICATE");
      // An unterminated block decodes to nothing instead of throwing, so it is turned into an
      // error here.
      if (der.empty()) throw ToolException(kSource, __LINE__, zef_err::kPEM, "unterminated CERTIFICATE block");
      e.cert = certificateFromDER(der.front());
      e.name = displayName(X509_get_subject_name(toX509(der.front()).get()));
      long code = 0;
      if (auto other = holderOf(m, e.cert, code)) {
        // The full encodings decide. The same certificate is already present and is skipped; a
        // different one that shares a unique key, such as issuer and serial number, is an error.
        if (other->getCertificate().getEncoded() == e.cert.getEncoded()) {
          ++summary.skipped;
          continue;
        }
        throw ToolException(kSource, __LINE__, code,
                            codeText(code) + " (record " + quoted(other->getLabel().getValue().str()) + ")");
      }
    } catch (const ZEFException& ex) {
      if (!skipBad) {
        c.error().hint = "nothing of the bundle was added (--skip-bad adds the others)";
        throw;
      }
      // Must come before the next c.step, because the description draws on the context, where the
      // current step names this certificate's position.
      const std::string line = describeException(c, ex);
      std::cerr << "zefkeydb: skipped: " << line << "\n";
      summary.refusedLines.push_back(line);
      ++summary.refused;
      continue;
    }
    entries.push_back(std::move(e));
  }

  // From here on the table changes. An exception that leaves the loop passes by commit, and this
  // keeps the bundle all or nothing.
  Batch batch(db);
  Progress bar("adding", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    bar.step(i);
    c.step("add certificate " + std::to_string(i + 1) + " of", path);
    checkInterrupt(summary.added);
    // Starts again at 1 for each certificate, since the suffix belongs to its name.
    int suffix = 1;
    for (;;) {
      ZEFASNKeyRecord rec = keyRecord(uniqueLabel(m, entries[i].name, suffix), entries[i].cert, trusted);
      try {
        m.insertKey(rec);
        ++summary.added;
      } catch (const ZEFException& e) {
        // uniqueLabel only looks, so the insert can still find the label taken. If "Example CA" is
        // refused, the next try starts at "Example CA (2)". This is the one case that repeats the
        // loop.
        if (e.getError() == zef_err::kDuplicateLabel) {
          ++suffix;
          continue;
        }
        // The same certificate twice in the bundle: the second is present.
        if (!isUniqueKeyCollision(e.getError())) throw;
        std::unique_ptr<ZEFASNKeyRecord> other = collidingRecord(m, entries[i].cert, e.getError());
        // Only an identical certificate counts as present. With another holder, or none found, the
        // insert's own error goes on to the caller.
        if (!other || other->getCertificate().getEncoded() != entries[i].cert.getEncoded()) throw;
        ++summary.skipped;
      }
      break;
    }
  }
  bar.step(entries.size());
  c.step("add bundle", path);
  // The bar is finished after the commit, so a commit that fails does not show as done.
  batch.commit();
  bar.finish();
  return summary;
}

// A const object at namespace scope is private to its source file unless it is declared extern,
// and other files need to reach this one.
extern const CommandDecl addCommand{
    "add",
    "add --db BASE (--label L --cert FILE | --bundle FILE [--skip-bad]) [--trusted]",
    "a certificate without key, or every certificate of a PEM bundle",
    {&opt::db, &opt::label, &opt::cert, &opt::bundle, &opt::trusted, &kSkipBad},
    "\n  --bundle FILE         every certificate of a PEM bundle, all or nothing: a certificate that\n"
    "                        does not parse or collides is named and nothing is added\n"
    "  --skip-bad            add the certificates that can be added and list the others\n",
    0,
    run,
    false};

}  // namespace zefkeydb
