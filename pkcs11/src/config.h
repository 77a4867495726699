// The module's configuration: one slot per database.
//
// The file is ZEFKEYDB_PKCS11_CONF when set, else SYSCONFDIR/zefkeydb/pkcs11.conf.
// One database a line: BASE, then after white space an optional token label
// that runs to the end of the line. '#' starts a comment; blank lines are
// skipped; a relative BASE is taken relative to the file's directory.
#ifndef ZEFKEYDB_PKCS11_CONFIG_H
#define ZEFKEYDB_PKCS11_CONFIG_H

#include <string>
#include <vector>

namespace zefpkcs11 {

struct SlotConfig {
  std::string base;   // absolute when the file's directory is known
  std::string label;  // at most 32 bytes, cut at a UTF-8 character boundary
};

// The path of the configuration file in use.
std::string configPath();
// The slots a configuration text describes; dir is the file's directory.
std::vector<SlotConfig> parseConfig(const std::string& text, const std::string& dir);
// Reads and parses the file; a missing or unreadable file gives no slots.
std::vector<SlotConfig> readConfig(const std::string& path);

// text cut to at most max bytes without splitting a UTF-8 character.
std::string cutUTF8(const std::string& text, size_t max);

}  // namespace zefpkcs11

#endif  // ZEFKEYDB_PKCS11_CONFIG_H
