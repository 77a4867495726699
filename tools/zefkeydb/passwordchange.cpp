#include "passwordchange.h"

#include <memory>
#include <vector>

#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

template <class Record>
struct Change {
  Record before;
  Record after;
};

}  // namespace

PasswordChange changeDatabasePassword(ZEFDBManager& m, const ZEFPasswordEncryptor& oldPassword,
                                      const ZEFPasswordEncryptor& newPassword, uint32_t expiration,
                                      const KeyReencryptor& reencrypt, PasswordChange* outcome) {
  PasswordChange result;
  const uint32_t oldExpiration = m.getDBPasswordExpirationTime();

  std::vector<Change<ZEFASNKeyRecord>> keys;
  std::vector<Change<ZEFASNKeyPairRecord>> pairs;
  if (m.isKeyEnabled()) {
    std::unique_ptr<ZEFDBIterator> it(m.getKeyIterator());
    while (std::unique_ptr<ZEFASNKeyRecord> r{m.getKeyNextRecord(*it)}) {
      if (!r->hasPrivateKey()) continue;
      Change<ZEFASNKeyRecord> c{*r, *r};
      c.after.setPrivateKey(reencrypt(r->getPrivateKey(), "'" + r->getLabel().getValue().str() + "'"));
      keys.push_back(std::move(c));
    }
  }
  if (m.isKeyPairEnabled()) {
    std::unique_ptr<ZEFDBIterator> it(m.getKeyPairIterator());
    while (std::unique_ptr<ZEFASNKeyPairRecord> r{m.getKeyPairNextRecord(*it)}) {
      Change<ZEFASNKeyPairRecord> c{*r, *r};
      c.after.getKeyPair().getPrivateKey() =
          reencrypt(r->getKeyPair().getPrivateKey(), "request '" + r->getLabel().getValue().str() + "'");
      pairs.push_back(std::move(c));
    }
  }
  result.keysReencrypted = keys.size() + pairs.size();

  size_t keysDone = 0;
  size_t pairsDone = 0;
  bool passwordStep = false;
  try {
    for (auto& c : keys) {
      m.updateKeyByIndex(ZEFDBKeyKind::Label, c.after);
      ++keysDone;
    }
    for (auto& c : pairs) {
      m.updateKeyPairByIndex(ZEFDBKeyPairKind::Label, c.after);
      ++pairsDone;
    }
    passwordStep = true;
    m.setDBPassword(oldPassword, newPassword, expiration);
  } catch (const ZEFException&) {
    if (passwordStep) {
      try {
        // The tables already changed take the old password again; the first
        // one that was not changed refuses the new one as old (574016),
        // which ends the set-back where the change had ended.
        m.setDBPassword(newPassword, oldPassword, oldExpiration);
      } catch (const ZEFException& e) {
        if (e.getError() != zef_err::kWrongPassword) result.setBackComplete = false;
      }
    }
    // The records go back under the old password (the tables hold it again).
    for (size_t i = 0; i < keysDone; ++i) {
      try {
        m.updateKeyByIndex(ZEFDBKeyKind::Label, keys[i].before);
      } catch (const ZEFException&) {
        result.setBackComplete = false;
      }
    }
    for (size_t i = 0; i < pairsDone; ++i) {
      try {
        m.updateKeyPairByIndex(ZEFDBKeyPairKind::Label, pairs[i].before);
      } catch (const ZEFException&) {
        result.setBackComplete = false;
      }
    }
    if (outcome != nullptr) *outcome = result;
    throw;
  }
  if (outcome != nullptr) *outcome = result;
  return result;
}

}  // namespace zefkeydb
