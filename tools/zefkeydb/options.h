// Command-line parsing of zefkeydb.
//
// A command line is one subcommand and its options, in any order:
//   zefkeydb COMMAND [--option VALUE | --option=VALUE | --flag]... [POSITIONAL]
// Each command accepts the common options and its own; anything else is a
// usage error (UsageError, exit status 2). Values are kept as given; the
// commands interpret the few whose meaning depends on the command (--format).
#ifndef ZEFKEYDB_OPTIONS_H
#define ZEFKEYDB_OPTIONS_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zefkeydb {

// A mistake on the command line: reported with a hint to --help, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string command;
  bool help = false;

  // Database and common options.
  std::string db;
  std::string passwordFile;
  std::string passwordEnv;
  bool noPassword = false;
  bool readOnly = false;
  double waitSeconds = 5;
  bool json = false;
  std::string traceFile;

  // Command options (empty / unset when not given).
  std::optional<std::string> format;  // create: 3|4|6; export: pem|der|pkcs12
  std::optional<int64_t> expireDays;
  std::optional<std::string> table;  // keys|requests|crls|all
  std::optional<int64_t> expiring;
  std::string label;
  std::string to;
  std::string cert;
  std::string key;
  std::string pkcs12;
  std::string out;
  std::string bundle;
  std::string crl;
  std::string subject;
  std::string keyType;
  std::string sha1;
  std::string sha256;
  std::string by;
  std::optional<int64_t> days;
  bool trusted = false;
  bool withKey = false;
  bool checkOnly = false;
  std::string newPasswordFile;
  std::string newPasswordEnv;
  std::string pkcs12PasswordFile;
  std::string pkcs12PasswordEnv;
  // validate, list --check: the moment of the check (seconds since 1970).
  std::optional<int64_t> at;
  std::string ca;       // sign: label of the signing CA's key record
  std::string request;  // sign: the request file
  bool caExtension = false;
  std::optional<std::string> set;  // default --set LABEL
  bool on = false;                 // trust
  bool off = false;
  std::string from;  // merge
  std::string fromPasswordFile;
  bool chain = false;  // export
  bool check = false;  // list

  std::vector<std::string> positional;

  bool hasPasswordOption() const { return !passwordFile.empty() || !passwordEnv.empty() || noPassword; }
};

// Parses argv[1..argc-1]. Throws UsageError. A command line without a
// command, or "--help" alone, yields command "help".
Options parseArguments(int argc, const char* const* argv);

// The names of all commands, in the order the overview lists them.
const std::vector<std::string>& commandNames();

// Help text of one command ("help" or empty: the overview of all commands).
std::string helpText(const std::string& command);

// Strict number parsing for option values; UsageError names the option.
int64_t parseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max);

// A moment given on the command line, as seconds since 1970: digits alone
// are seconds; else RFC 3339 / ISO 8601 in UTC or with an offset:
// 2030-01-01T00:00:00Z, 2030-01-01T02:00:00+02:00, 2030-01-01 00:00:00Z
// (fractions of a second are dropped), or a date alone (midnight UTC).
// UsageError names the option.
int64_t parseTime(const std::string& option, const std::string& text);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_OPTIONS_H
