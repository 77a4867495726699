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
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "registry.h"

namespace zefkeydb {

// A mistake on the command line: reported with a hint to --help, exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parsed command line: the command, its words and the options given, each
// read back through its declaration (o[opt::db], o[opt::days]).
class Options {
 public:
  std::string command;
  std::vector<std::string> positional;

  // "" when not given.
  const std::string& operator[](const TextOption& option) const;
  std::optional<std::string> operator[](const OptionalTextOption& option) const;
  std::optional<int64_t> operator[](const IntegerOption& option) const;
  std::optional<int64_t> operator[](const TimeOption& option) const;
  bool operator[](const FlagOption& option) const;
  // The option's default when not given.
  double operator[](const SecondsOption& option) const;

  // A value as the command line would have given it (already interpreted).
  void set(const OptionDecl& option, const std::string& text);
  void setNumber(const OptionDecl& option, int64_t number);
  void setSeconds(const OptionDecl& option, double seconds);
  void clear(const OptionDecl& option);

  bool hasPasswordOption() const;

 private:
  struct Value {
    std::string text;
    int64_t number = 0;
    double seconds = 0;
  };
  const Value* find(const OptionDecl& option) const;
  std::optional<int64_t> number(const OptionDecl& option) const;
  std::map<const OptionDecl*, Value> given_;
};

// The options that many commands share; an option of one command only is
// declared beside that command.
namespace opt {
// Common to every command.
extern const TextOption passwordFile;
extern const TextOption passwordEnv;
extern const FlagOption noPassword;
extern const FlagOption readOnly;
extern const SecondsOption wait;
extern const FlagOption json;
extern const TextOption trace;
extern const FlagOption help;
extern const FlagOption version;
// Shared by several commands.
extern const TextOption db;
extern const OptionalTextOption format;
extern const IntegerOption expireDays;
extern const OptionalTextOption table;
extern const TimeOption at;
extern const TextOption label;
extern const TextOption cert;
extern const TextOption key;
extern const TextOption pkcs12;
extern const TextOption bundle;
extern const TextOption crl;
extern const TextOption request;
extern const TextOption out;
extern const FlagOption force;
extern const FlagOption trusted;
extern const TextOption subject;
extern const TextOption keyType;
extern const IntegerOption days;
extern const TextOption ca;
extern const TextOption renew;
extern const FlagOption reuseKey;
extern const TextOption newPasswordFile;
extern const TextOption newPasswordEnv;
extern const TextOption pkcs12PasswordFile;
extern const TextOption pkcs12PasswordEnv;
extern const TextOption fromPasswordFile;
extern const TextOption fromPasswordEnv;
// The extensions of request, self-sign and sign.
extern const TextOption san;
extern const TextOption keyUsage;
extern const TextOption extKeyUsage;
extern const FlagOption caConstraint;
extern const IntegerOption pathLen;
}  // namespace opt

// Parses argv[1..argc-1]. Throws UsageError. "--help" (or "-h") alone
// yields command "help", "--version" alone command "help" with version set;
// a command line without a command yields an empty command.
Options parseArguments(int argc, const char* const* argv);

// Help text of one command ("help" or empty: the overview of all commands).
std::string helpText(const std::string& command);

// "zefkeydb VERSION\n", the project's version.
std::string versionText();

// The base of a database named by one of its files: BASE.keydb, BASE.reqdb
// and BASE.crldb all mean BASE; any other name is the base itself.
std::string databaseBase(const std::string& name);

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
