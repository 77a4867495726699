/*
 * Turns the command line into an Options object and produces the help and version texts.
 * parseArguments first finds the command, then goes through the remaining words, checks each
 * option against that command and hands its text to apply, which parses it by kind and stores it.
 * Values are kept under the address of the option's declaration in namespace opt, so the same
 * objects serve for storing, for reading through the typed operator[] overloads and for checking
 * what a command accepts. Rules across several options are tested only after all words are read.
 * Bad input ends in a UsageError, so a caller gets a complete Options or none.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zefkeydb {

namespace opt {

const TextOption passwordFile{"password-file"};
const TextOption passwordEnv{"password-env"};
const FlagOption noPassword{"no-password"};
const FlagOption readOnly{"read-only"};
// The 5 is the value read when the option is absent, not a lower limit: parseSeconds accepts 0 as
// well.
const SecondsOption wait{"wait", 5};
const FlagOption json{"json"};
const TextOption trace{"trace"};
const FlagOption help{"help"};
const FlagOption version{"version"};

const TextOption db{"db", "--db BASE             the database: BASE, or one of its files BASE.keydb, .reqdb, .crldb",
                    true};
const OptionalTextOption format{"format", "--format F            the file format"};
const IntegerOption expireDays{"expire-days", 0, 36500,
                               "--expire-days N       the password expires after N days (default: never)"};
const OptionalTextOption table{"table",
                               "--table T             keys, requests or crls, when the label is in more than one"};
const TimeOption at{"at", "--at TIME             the moment of the check (default now)"};
const TextOption label{"label", "--label L             the record's label"};
const TextOption cert{"cert", "--cert FILE           a certificate file, PEM or DER ('-': standard input)"};
const TextOption key{"key", "--key FILE            the private key: PEM (clear or encrypted) or DER PKCS #8"};
const TextOption pkcs12{"pkcs12", "--pkcs12 FILE         a PKCS #12 file ('-': standard input)"};
const TextOption bundle{"bundle", "--bundle FILE         a PEM file of certificates ('-': standard input)"};
const TextOption crl{"crl", "--crl FILE            a CRL file, PEM or DER ('-': standard input)"};
const TextOption request{"request", "--request REQ.pem     the certificate request ('-': standard input)"};
const TextOption out{"out", "--out FILE            the file to write ('-': standard output)"};
const FlagOption force{"force", "--force               replace an output file that exists"};
const FlagOption trusted{"trusted", "--trusted             trust the certificate as a CA (flag 1)"};
const TextOption subject{"subject", "--subject DN          CN=host.example,O=Example or /O=Example/CN=host.example"};
const TextOption keyType{"key-type",
                         "--key-type TYPE       rsa:2048, rsa:3072, ec:P-256 (default), ec:P-384 or ed25519"};
const IntegerOption days{"days", 1, 36500, "--days N              validity in days"};
const TextOption ca{"ca", "--ca LABEL            the key record of the CA"};
const TextOption renew{"renew"};
const FlagOption reuseKey{"reuse-key"};
const TextOption newPasswordFile{"new-password-file"};
const TextOption newPasswordEnv{"new-password-env"};
const TextOption pkcs12PasswordFile{"pkcs12-password-file",
                                    "--pkcs12-password-file F  password of the PKCS #12 or key file"};
const TextOption pkcs12PasswordEnv{"pkcs12-password-env",
                                   "--pkcs12-password-env VAR  the same from the environment variable VAR"};
const TextOption fromPasswordFile{"from-password-file"};
const TextOption fromPasswordEnv{"from-password-env"};
const TextOption san{"san"};
const TextOption keyUsage{"key-usage"};
const TextOption extKeyUsage{"ext-key-usage"};
const FlagOption caConstraint{"ca-constraint"};
const IntegerOption pathLen{"path-len", 0, 64};

}  // namespace opt

// An absent option and one given with empty text both read as the empty string, so callers test
// empty(). The static string gives the returned reference something to refer to when there is no
// entry.
const std::string& Options::operator[](const TextOption& option) const {
  static const std::string kNone;
  const Value* v = find(option);
  return v != nullptr ? v->text : kNone;
}

// Unlike the TextOption overload, this one tells an absent option (nullopt) from one given with
// empty text.
std::optional<std::string> Options::operator[](const OptionalTextOption& option) const {
  const Value* v = find(option);
  return v != nullptr ? std::optional<std::string>(v->text) : std::nullopt;
}

std::optional<int64_t> Options::operator[](const IntegerOption& option) const { return number(option); }

std::optional<int64_t> Options::operator[](const TimeOption& option) const { return number(option); }

std::optional<int64_t> Options::number(const OptionDecl& option) const {
  const Value* v = find(option);
  return v != nullptr ? std::optional<int64_t>(v->number) : std::nullopt;
}

// Presence of the entry is the whole value: apply stores an empty text for a flag, and that is
// enough to make it true.
bool Options::operator[](const FlagOption& option) const { return find(option) != nullptr; }

double Options::operator[](const SecondsOption& option) const {
  const Value* v = find(option);
  // For this kind the declaration's min field holds the default, which is why apply passes no
  // range to parseSeconds.
  return v != nullptr ? v->seconds : static_cast<double>(option.min);
}

// The setters create the entry on first use and overwrite it later, so the last of several equal
// options wins. Each fills one field of the Value, and the reader for that kind must look at the
// same field.
void Options::set(const OptionDecl& option, const std::string& text) { given_[&option].text = text; }
void Options::setNumber(const OptionDecl& option, int64_t number) { given_[&option].number = number; }
void Options::setSeconds(const OptionDecl& option, double seconds) { given_[&option].seconds = seconds; }
void Options::clear(const OptionDecl& option) { given_.erase(&option); }

const Options::Value* Options::find(const OptionDecl& option) const {
  // The lookup compares addresses, not names. A copy of a declaration would never be found, even
  // with the same name.
  auto it = given_.find(&option);
  return it != given_.end() ? &it->second : nullptr;
}

// Follows the same rule as the source count in parseArguments: a file or variable name that is
// empty counts as not given.
bool Options::hasPasswordOption() const {
  return !(*this)[opt::passwordFile].empty() || !(*this)[opt::passwordEnv].empty() || (*this)[opt::noPassword];
}

namespace {

double parseSeconds(const std::string& option, const std::string& text) {
  if (text.empty()) throw UsageError(option + " needs a number of seconds");
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use, so *end must be the terminator: "5s" is
  // refused and "1e3" gives 1000. The isfinite test is needed for NaN, which would pass both range
  // comparisons.
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) {
    throw UsageError(option + ": not a number of seconds from 0 to 86400: '" + text + "'");
  }
  return v;
}

// Keeps the value of one option as its kind reads it.
void apply(Options& o, const OptionDecl& option, const std::string& text) {
  const std::string flag = std::string("--") + option.name;
  switch (option.kind) {
    case OptionKind::Flag:
    case OptionKind::Text:
    case OptionKind::OptionalText:
      // A database name is reduced to its base here, so "x.keydb" and "x" are stored alike and
      // later code sees one form.
      o.set(option, option.database ? databaseBase(text) : text);
      break;
    case OptionKind::Integer:
      o.setNumber(option, parseInteger(flag, text, option.min, option.max));
      break;
    case OptionKind::Time:
      o.setNumber(option, parseTime(flag, text));
      break;
    case OptionKind::Seconds:
      o.setSeconds(option, parseSeconds(flag, text));
      break;
  }
}

const char* kCommonHelp =
    "Common options:\n"
    "  --password-file F     read the database password from F (a final newline is not part of it)\n"
    "  --password-env VAR    take the database password from the environment variable VAR\n"
    "  --no-password         use the built-in password (the database is then not protected)\n"
    "                        without these the password is asked for on a terminal\n"
    "  --read-only           open the database for reading only\n"
    "  --wait SECONDS        how long to retry a database held by another process (default 5)\n"
    "  --json                machine-readable output (field names in docs/zefkeydb.md)\n"
    "  --trace FILE          write the toolkit trace (every component and level) to FILE\n"
    "  --help, -h            help of the command\n"
    "  --version             print 'zefkeydb VERSION'\n"
    "A FILE of '-' is standard input (--cert, --bundle, --request, --crl, --key, --pkcs12, the password\n"
    "files; at most one of them) or standard output (--out).\n";

// True when the help text has a line for the option: "  --name" or
// ", --name" followed by a space, a comma or the end of the line.
bool described(const std::string& text, const std::string& name) {
  // The characters on both sides decide, so that a longer name or a mention in running text does
  // not count. For "key", the line "  --key-type TYPE" has '-' after the match and is passed over,
  // and the search goes on one character later.
  const std::string option = "--" + name;
  for (size_t pos = text.find(option); pos != std::string::npos; pos = text.find(option, pos + 1)) {
    const size_t end = pos + option.size();
    const bool before = pos >= 2 && (text.compare(pos - 2, 2, "  ") == 0 || text.compare(pos - 2, 2, ", ") == 0);
    const bool after = end < text.size() && (text[end] == ' ' || text[end] == ',' || text[end] == '\n');
    if (before && after) return true;
  }
  return false;
}

}  // namespace

// Removes at most one suffix: "a.reqdb.keydb" becomes "a.reqdb". A name that consists of the
// suffix alone is kept, as the base would be empty. The comparison is case-sensitive.
std::string databaseBase(const std::string& name) {
  for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
    const size_t n = std::char_traits<char>::length(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return name.substr(0, name.size() - n);
  }
  return name;
}

int64_t parseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  // strtoll would skip leading blanks and take a '+', so the first character is checked
  // beforehand. A lone "-" passes here but fails below, because nothing is converted and end stays
  // at the '-'.
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) {
    throw UsageError(option + ": not a number: '" + text + "'");
  }
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // A number too large for long long sets errno and is reported as not a number; one that fits but
  // lies outside min to max, both inclusive, gets the message with the range.
  if (errno != 0 || end == nullptr || *end != '\0') throw UsageError(option + ": not a number: '" + text + "'");
  if (v < min || v > max) {
    throw UsageError(option + ": " + text + " is outside " + std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

namespace {

// Reads exactly n digits at text[pos] (false when they are not there).
bool digits(const std::string& text, size_t& pos, size_t n, int& value) {
  // On failure pos keeps its place, while value may hold part of the number; callers must not use
  // it then.
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are lowered first to get the floor; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: March 1 gives 0 and January 1 gives (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01, y is 1969, era 4, yoe 369 and doe
  // 134685 + 92 - 3 + 306 = 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Returns seconds since 1970 in UTC. Accepts plain digits, a date alone, which means midnight UTC,
// or a date with a time of day and a zone.
int64_t parseTime(const std::string& option, const std::string& text) {
  auto bad = [&]() -> UsageError {
    return UsageError(option + ": not a time: '" + text +
                      "' (use 2030-01-01T00:00:00Z, an offset such as +02:00, or seconds since 1970)");
  };
  // Text of digits alone is always seconds, so "2030" means 2030 seconds after the epoch and not
  // the year.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return parseInteger(option, text, 0, 253402300799);  // to the end of year 9999
  }
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of the tests matters: each text[pos++] is reached only after pos is known to be
  // inside the text.
  if (!digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, month) ||
      pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, day)) {
    throw bad();
  }
  // February has 29 here; the separate leap test refuses the 29th in other years. 2000 is a leap
  // year, 2100 is not.
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be checked before it indexes kMonthDays, since two digits can be anything from
  // 00 to 99.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap)) {
    throw bad();
  }
  int64_t offset = 0;
  if (pos < text.size()) {
    const char sep = text[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') throw bad();
    if (!digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, minute)) {
      throw bad();
    }
    // Seconds may be left out, as in "2030-01-01T10:00Z", and then count as 0.
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, second)) throw bad();
      // A fraction needs at least one digit and is dropped, not rounded: "30.9" counts as 30.
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) throw bad();
      }
    }
    // Second 60 is let through for leap seconds and runs into the next minute: 23:59:60 gives
    // 00:00:00 of the following day.
    if (hour > 23 || minute > 59 || second > 60) throw bad();
    if (pos >= text.size()) throw bad();  // a time of day needs its zone
    const char zone = text[pos++];
    if (zone == 'Z' || zone == 'z') {
      if (pos != text.size()) throw bad();
    } else if (zone == '+' || zone == '-') {
      int oh = 0, om = 0;
      if (!digits(text, pos, 2, oh)) throw bad();
      // The colon is optional, so "+02:00" and "+0200" mean the same.
      if (pos < text.size() && text[pos] == ':') ++pos;
      if (!digits(text, pos, 2, om) || pos != text.size() || oh > 23 || om > 59) throw bad();
      // The offset is how far local time is ahead of UTC and is subtracted below: 12:00+02:00 has
      // offset 7200 and becomes 10:00 UTC.
      offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (zone == '+' ? 1 : -1);
    } else {
      throw bad();
    }
  }
  const int64_t t =
      daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  // A valid date can still fall before the epoch through its offset: 1970-01-01T00:00:00+01:00
  // gives -3600. The digit form has the same lower limit of 0.
  if (t < 0) throw bad();
  return t;
}

std::string versionText() {
#ifdef ZEFKEYDB_VERSION
  return std::string("zefkeydb ") + ZEFKEYDB_VERSION + "\n";
#else
  return "zefkeydb (unknown version)\n";
#endif
}

std::string helpText(const std::string& command) {
  const CommandDecl* decl = commandNamed(command);
  // An unknown command gets the general text too, not an error; past this block decl is not null.
  if (command.empty() || command == "help" || decl == nullptr) {
    std::string text = versionText() + "\nUsage: zefkeydb COMMAND [OPTIONS]\n\nCommands:\n";
    for (const CommandDecl* c : commands()) {
      std::string line = std::string("  ") + c->name;
      // Pads the name to a column of 14, two of them the indent. resize also cuts, so a command
      // name must have at most 11 characters to stay whole and keep a space before its summary.
      line.resize(14, ' ');
      text += line + c->summary + "\n";
    }
    text += "\n";
    text += kCommonHelp;
    text += "\nExit status: 0 success, 1 failure, 2 usage error. 'zefkeydb COMMAND --help' for one command.\n";
    return text;
  }
  std::string text = std::string("Usage: zefkeydb ") + decl->usage + "\n\n" + decl->summary + ".\n";
  const std::string own = decl->help;
  // Every option of the command has its line: those its own part does not
  // describe come first, with their usual lines, in the order of their names.
  std::vector<const OptionDecl*> options = decl->options;
  // Sorts a copy of the list, leaving the declaration as it is. The names are compared as strings,
  // because comparing the pointers would order them by address.
  std::sort(options.begin(), options.end(),
            [](const OptionDecl* a, const OptionDecl* b) { return std::string(a->name) < b->name; });
  std::string more;
  for (const OptionDecl* option : options) {
    if (described(text + own, option->name)) continue;
    // An option declared without help text still gets a line with its bare name.
    more += std::string("  ") + (option->help != nullptr ? option->help : std::string("--") + option->name) + "\n";
  }
  if (!more.empty()) {
    // The generated lines already start after a blank line, so a newline at the start of the
    // command's own part is dropped to keep both in one block.
    text += "\n" + more + (!own.empty() && own[0] == '\n' ? own.substr(1) : own);
  } else {
    text += own;
  }
  if (command != "help") text += std::string("\n") + kCommonHelp;
  return text;
}

Options parseArguments(int argc, const char* const* argv) {
  Options o;
  // Skips the program name, which requires argc to be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args) {
    // Done before the command is looked for: "-h" does not start with "--" and would otherwise be
    // taken as the command.
    if (a == "-h") a = "--help";
  }
  size_t i = 0;
  // The command is the first word that is not an option.
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k].rfind("--", 0) != 0) {
      o.command = args[k];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
    const std::string name =
        args[k].substr(2, args[k].find('=') == std::string::npos ? std::string::npos : args[k].find('=') - 2);
    const OptionDecl* option = optionNamed(name);
    // Steps over the value of an option, so in "--db x list" the command is "list" and not "x".
    // With "--db=x" the value is in the same word and nothing is skipped.
    if (option != nullptr && option->takesValue() && args[k].find('=') == std::string::npos) ++k;
  }
  const bool noCommand = o.command.empty();
  // "help" stands in for the missing command so that the options below can be checked against a
  // declaration.
  if (noCommand) o.command = "help";
  const CommandDecl* cmd = commandNamed(o.command);
  if (cmd == nullptr) throw UsageError("unknown command '" + o.command + "'");
  const auto& common = commonOptions();

  // The command word is already removed, so what is left are options, their values and positional
  // arguments. A word with a single dash, such as "-", counts as positional here.
  while (i < args.size()) {
    const std::string arg = args[i++];
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      if (arg == "--") {
        while (i < args.size()) o.positional.push_back(args[i++]);
        break;
      }
      o.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first '=' separates: "--subject=CN=a,O=b" gives the value "CN=a,O=b". "--label="
    // gives an empty value, which is not the same as a missing one.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Tested before the lookup so that the user is pointed to the file and environment forms. The
    // message holds the name without the value.
    if (name == "password" || name == "new-password" || name == "pkcs12-password") {
      throw UsageError("--" + name + ": a password is never taken as an argument; use --" + name + "-file F" +
                       " or --" + name + "-env VAR");
    }
    const OptionDecl* option = optionNamed(name);
    if (option == nullptr) throw UsageError("unknown option --" + name);
    // Common options apply to every command; the others must be accepted by this one. The search
    // in common compares addresses.
    if (std::find(common.begin(), common.end(), option) == common.end() && !cmd->accepts(*option)) {
      throw UsageError("option --" + name + " does not apply to '" + o.command + "'");
    }
    if (option->takesValue()) {
      if (!value) {
        if (i >= args.size()) throw UsageError("option --" + name + " needs a value");
        // The next word is the value whatever it looks like, even if it starts with "--". The
        // search for the command above skips words by the same rule, and the two must stay in
        // step.
        value = args[i++];
      }
    } else if (value) {
      throw UsageError("option --" + name + " takes no value");
    }
    apply(o, *option, value.value_or(std::string()));
  }
  if (noCommand && !o[opt::help] && !o[opt::version]) o.command.clear();  // the usage goes to stderr, exit 2
  {
    // Standard input can serve one of them only.
    const TextOption* const inputs[] = {&opt::cert,
                                        &opt::bundle,
                                        &opt::request,
                                        &opt::crl,
                                        &opt::key,
                                        &opt::pkcs12,
                                        &opt::passwordFile,
                                        &opt::newPasswordFile,
                                        &opt::fromPasswordFile,
                                        &opt::pkcs12PasswordFile};
    std::string first;
    for (const TextOption* in : inputs) {
      if (o[*in] != "-") continue;
      const std::string flag = std::string("--") + in->name;
      if (!first.empty()) throw UsageError("standard input can be read once: " + first + " - and " + flag + " -");
      first = flag;
    }
  }
  // Two sources of one password.
  const std::pair<const TextOption*, const TextOption*> exclusive[] = {{&opt::newPasswordFile, &opt::newPasswordEnv},
                                                                       {&opt::fromPasswordFile, &opt::fromPasswordEnv}};
  for (const auto& pair : exclusive) {
    if (!o[*pair.first].empty() && !o[*pair.second].empty()) {
      throw UsageError(std::string("give at most one of --") + pair.first->name + " and --" + pair.second->name);
    }
  }
  // As the count is larger than maxPositional, that index exists and names the first argument too
  // many.
  if (o.positional.size() > cmd->maxPositional) {
    throw UsageError("unexpected argument '" + o.positional[cmd->maxPositional] + "'");
  }
  const int sources =
      (o[opt::passwordFile].empty() ? 0 : 1) + (o[opt::passwordEnv].empty() ? 0 : 1) + (o[opt::noPassword] ? 1 : 0);
  if (sources > 1) throw UsageError("give at most one of --password-file, --password-env and --no-password");
  if (!o[opt::pkcs12PasswordFile].empty() && !o[opt::pkcs12PasswordEnv].empty()) {
    throw UsageError("give at most one of --pkcs12-password-file and --pkcs12-password-env");
  }
  // --help lifts this requirement, so the help of a command can be shown without a database; the
  // checks above still apply.
  if (cmd->accepts(opt::db) && o[opt::db].empty() && !o[opt::help]) {
    throw UsageError("'" + o.command + "' needs --db BASE");
  }
  return o;
}

}  // namespace zefkeydb
