/*
 * Obtains passwords from a file, standard input, an environment variable or the terminal and
 * returns them as password objects. The functions that choose a source take the file option before
 * the environment option and differ in what follows when neither is given. Clear text is collected
 * in a local string until takeText makes the object and wipes the string. An empty password is
 * refused with a UsageError whichever of these sources it came from. Prompts go to stderr, so
 * standard output stays free for the command's data.
 */
#include "passwordinput.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "longwork.h"
#include "output.h"
#include "zef/zefcrypto.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

// OPENSSL_cleanse is used because a plain memset before clear() could be optimised away. The bytes
// must be overwritten first, since clear() only resets the length.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

namespace {

// Makes the password object and wipes the clear text.
ZEFPasswordEncryptor takeText(std::string& text) {
  ZEFPasswordEncryptor p(text.data(), text.size());
  wipe(text);
  return p;
}

// Removes one line ending, either LF or CR LF: "pw\r\n" becomes "pw", while "pw\n\n" keeps one
// newline. A CR without an LF after it stays part of the password.
void dropFinalNewline(std::string& text) {
  if (!text.empty() && text.back() == '\n') {
    text.back() = '\0';
    text.pop_back();
    if (!text.empty() && text.back() == '\r') {
      text.back() = '\0';
      text.pop_back();
    }
  }
}

// Restores the terminal's echo on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= static_cast<tcflag_t>(~ECHO);
      // With ECHO off, ECHONL still shows the Enter key's newline, so the next message starts on
      // its own line.
      t.c_lflag |= ECHONL;
      // Stays false when the settings could not be read or changed, and the destructor then leaves
      // the terminal alone.
      active_ = tcsetattr(fd_, TCSANOW, &t) == 0;
    }
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

bool canPrompt() { return isatty(STDIN_FILENO) == 1; }

ZEFPasswordEncryptor promptPassword(const std::string& prompt) {
  if (!canPrompt()) throw UsageError("no terminal to ask for the password on; use --password-file or --password-env");
  std::string text;
  text.reserve(1024);  // no reallocation leaves an unwiped copy behind
  {
    EchoOff echoOff(STDIN_FILENO);  // before the prompt, so nothing typed is shown
    std::cerr << prompt << std::flush;
    char c;
    for (;;) {
      // Waits in poll, which a signal ends; the flag is also read before
      // every wait and at least five times a second, so a signal that comes
      // just before poll is not missed. Ctrl-C at the prompt unwinds through
      // EchoOff, so the terminal gets its echo back.
      checkInterrupt(0);
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&p, 1, 200);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0) break;
      // Reads one byte at a time past stdio, so nothing after the newline is consumed and the
      // second prompt of promptNewPassword finds its own line.
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of input ends the entry just as Enter does; what was typed up to then is the password.
      if (n <= 0 || c == '\n') break;
      text.push_back(c);
    }
    c = 0;
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw UsageError("an empty password was given");
  return takeText(text);
}

ZEFPasswordEncryptor promptNewPassword(const std::string& what) {
  ZEFPasswordEncryptor first = promptPassword(what + ": ");
  ZEFPasswordEncryptor second = promptPassword("Again: ");
  // There is no second try: a mismatch ends the command as a usage error.
  if (!first.equals(second)) throw UsageError("the two passwords differ");
  return first;
}

ZEFPasswordEncryptor passwordFromFile(Context& c, const std::string& option, const std::string& path) {
  if (path == "-") {
    // Standard input: everything up to its end, the final newline dropped;
    // read once, however often the command asks.
    if (const ZEFPasswordEncryptor* kept = c.standardInputPassword()) return *kept;
    std::string text;
    try {
      text = readStandardInput(65536);
    } catch (const ZEFException&) {
      throw UsageError(option + " -: standard input is too long for a password");
    }
    dropFinalNewline(text);
    if (text.empty()) throw UsageError(option + " -: standard input holds an empty password");
    c.keepStandardInputPassword(takeText(text));
    return *c.standardInputPassword();
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Saved at once, since the calls that follow may change errno. The step supplies the action
    // and path that describeException puts in front of the message.
    int err = errno;
    c.step("read password file", path);
    throw ToolException("./tools/zefkeydb/passwordinput", __LINE__, zef_err::kFileOpen, "cannot open", err);
  }
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Stops at the first block past the limit, so an endless source such as a device cannot fill
    // memory. The limit counts the final newline too: 65536 bytes pass, 65537 do not.
    if (text.size() > 65536) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  (void)std::fclose(f);  // read only: nothing is lost when closing fails
  if (text.size() > 65536) {
    wipe(text);
    throw UsageError(option + " " + path + ": too long for a password file");
  }
  dropFinalNewline(text);
  if (text.empty()) throw UsageError(option + " " + path + ": the file holds an empty password");
  return takeText(text);
}

ZEFPasswordEncryptor passwordFromEnv(const std::string& option, const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) throw UsageError(option + ": the environment variable " + name + " is not set");
  std::string text(v);
  if (text.empty()) throw UsageError(option + ": the environment variable " + name + " is empty");
  return takeText(text);
}

// Checks only that a password can be obtained, without reading or asking for one.
void requireDatabasePasswordSource(const Options& o) {
  if (!o.hasPasswordOption() && !canPrompt()) {
    throw UsageError(
        "no password given and no terminal to ask on: use --password-file F, --password-env VAR "
        "or --no-password");
  }
}

// The order is file, environment, --no-password, then the terminal. A text option reads as "" when
// it is not given, so an empty value falls through to the next source. A new database asks twice,
// because a typing mistake would otherwise become its password.
ZEFPasswordEncryptor databasePassword(Context& c, const Options& o, bool forNewDatabase) {
  if (!o[opt::passwordFile].empty()) return passwordFromFile(c, "--password-file", o[opt::passwordFile]);
  if (!o[opt::passwordEnv].empty()) return passwordFromEnv("--password-env", o[opt::passwordEnv]);
  if (o[opt::noPassword]) {
    std::cerr << "zefkeydb: warning: --no-password: the database uses the built-in password and is not "
                 "protected by a secret\n";
    return ZEFDBDefaults::defaultDBPassword();
  }
  requireDatabasePasswordSource(o);
  return forNewDatabase ? promptNewPassword("New database password") : promptPassword("Database password: ");
}

// Has no counterpart to --no-password: without either option and without a terminal it throws.
ZEFPasswordEncryptor newDatabasePassword(Context& c, const Options& o) {
  if (!o[opt::newPasswordFile].empty()) return passwordFromFile(c, "--new-password-file", o[opt::newPasswordFile]);
  if (!o[opt::newPasswordEnv].empty()) return passwordFromEnv("--new-password-env", o[opt::newPasswordEnv]);
  if (!canPrompt()) {
    throw UsageError(
        "no new password given and no terminal to ask on: use --new-password-file F or --new-password-env VAR");
  }
  return promptNewPassword("New database password");
}

// The password of a PKCS#12 file. Unlike the other two choosers it does not fail without a
// terminal but falls back to the database password, with a note on stderr. Inside this function
// the parameter hides the function databasePassword.
ZEFPasswordEncryptor transferPassword(Context& c, const Options& o, const ZEFPasswordEncryptor& databasePassword,
                                      bool forNewFile) {
  if (!o[opt::pkcs12PasswordFile].empty())
    return passwordFromFile(c, "--pkcs12-password-file", o[opt::pkcs12PasswordFile]);
  if (!o[opt::pkcs12PasswordEnv].empty()) return passwordFromEnv("--pkcs12-password-env", o[opt::pkcs12PasswordEnv]);
  if (canPrompt()) {
    return forNewFile ? promptNewPassword("Password of the file") : promptPassword("Password of the file: ");
  }
  std::cerr << "zefkeydb: note: no --pkcs12-password-file or --pkcs12-password-env: the database password is "
               "used for the file\n";
  return databasePassword;
}

// The alphabet has exactly 64 characters, so the low six bits of a byte index it directly and each
// character is reached by 4 of the 256 byte values. For example, byte 200 gives 200 & 63 = 8,
// which is 'I'. Changing the alphabet's length would break the mask.
std::string randomPasswordText(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  ZEFBuffer random = ZEFKRYUtility::generateRandomData(length);
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = kAlphabet[random.getData()[i] & 63];
  return text;
}

}  // namespace zefkeydb
