// Where zefkeydb's passwords come from.
//
// A password is the UTF-8 text without terminator: the bytes of a password
// file without its final newline, the value of an environment variable, or a
// line typed at a terminal without echo. It is never an argument, never
// printed and never traced; it is held in ZEFPasswordEncryptor and every clear
// copy made on the way is wiped.
#ifndef ZEFKEYDB_PASSWORDINPUT_H
#define ZEFKEYDB_PASSWORDINPUT_H

#include <string>

#include "context.h"
#include "options.h"
#include "zef/zefpassword.h"

namespace zefkeydb {

// True when a password can be asked for: standard input is a terminal.
bool canPrompt();

// Reads a line from the terminal without echo; the prompt goes to stderr.
ZEFPasswordEncryptor promptPassword(const std::string& prompt);
// Asks twice and requires both to agree (for a new password).
ZEFPasswordEncryptor promptNewPassword(const std::string& what);

// The password in a file (final "\n" or "\r\n" dropped). Empty: UsageError.
ZEFPasswordEncryptor passwordFromFile(Context& c, const std::string& option, const std::string& path);
// The password in an environment variable. Unset or empty: UsageError.
ZEFPasswordEncryptor passwordFromEnv(const std::string& option, const std::string& name);

// The database password as the options name it. forNewDatabase asks twice
// at a prompt. Without any source and without a terminal: UsageError at once.
// --no-password gives the built-in password and warns on stderr.
ZEFPasswordEncryptor databasePassword(Context& c, const Options& o, bool forNewDatabase);

// Checks up front that a database password will be available, so that a
// command without one fails before it does anything.
void requireDatabasePasswordSource(const Options& o);

// The new password of the 'password' command.
ZEFPasswordEncryptor newDatabasePassword(Context& c, const Options& o);

// The password of a PKCS #12 file or encrypted key file: the pkcs12 options,
// else a prompt on a terminal, else the database password (said on stderr).
ZEFPasswordEncryptor transferPassword(Context& c, const Options& o, const ZEFPasswordEncryptor& databasePassword,
                                      bool forNewFile);

// Random printable password of the given length (letters, digits, '-', '_').
std::string randomPasswordText(size_t length);

// Wipes a string's bytes and empties it.
void wipe(std::string& s);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_PASSWORDINPUT_H
