/*
 * Turns a line-based text into slot configurations. readConfig loads the file and works out its
 * directory, then hands both to parseConfig, which makes one slot from each line that is not blank
 * after comment removal. The helpers trim fields, derive a label from the path and cut it to the
 * token label's size. Nothing is kept between calls.
 */
#include "config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zefpkcs11 {

namespace {
constexpr size_t kLabelLength = 32;
constexpr const char* kSpace = " \t\r\n\v\f";

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Trailing slashes go first, so "/var/db/" gives "db". The size test keeps a lone "/", for which
// the result is empty.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}
}  // namespace

std::string configPath() {
  const char* env = std::getenv("ZEFKEYDB_PKCS11_CONF");
  if (env != nullptr && *env != '\0') return env;
  return std::string(ZEFKEYDB_SYSCONFDIR) + "/zefkeydb/pkcs11.conf";
}

// Example: "a" followed by a two-byte character, cut to 2, backs up from index 2 to 1 and gives
// "a".
std::string cutUTF8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Back up over continuation bytes (10xxxxxx) to the start of the character
  // that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<SlotConfig> parseConfig(const std::string& text, const std::string& dir) {
  std::vector<SlotConfig> slots;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    // Without white space this is npos, and substr then takes the whole line as the base.
    const size_t space = line.find_first_of(kSpace);
    SlotConfig slot;
    slot.base = line.substr(0, space);
    std::string label = space == std::string::npos ? std::string() : trim(line.substr(space));
    if (slot.base[0] != '/' && !dir.empty()) slot.base = dir + (dir.back() == '/' ? "" : "/") + slot.base;
    if (label.empty()) label = lastComponent(slot.base);
    slot.label = cutUTF8(label, kLabelLength);
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::vector<SlotConfig> readConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string dir;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  if (dir[0] != '/') {
    // realpath allocates the result, hence the free. On failure dir stays relative, and so do the
    // bases built from it.
    if (char* cwd = ::realpath(dir.c_str(), nullptr)) {
      dir = cwd;
      std::free(cwd);
    }
  }
  return parseConfig(text.str(), dir);
}

}  // namespace zefpkcs11
