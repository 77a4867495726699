#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace zefkeydb {

namespace {

struct OptionRule {
  bool takesValue;
  std::function<void(Options&, const std::string&)> apply;
};

double parseSeconds(const std::string& text) {
  if (text.empty()) throw UsageError("--wait needs a number of seconds");
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) {
    throw UsageError("--wait: not a number of seconds from 0 to 86400: '" + text + "'");
  }
  return v;
}

const std::map<std::string, OptionRule>& optionRules() {
  static const std::map<std::string, OptionRule> rules = {
      {"db", {true, [](Options& o, const std::string& v) { o.db = v; }}},
      {"password-file", {true, [](Options& o, const std::string& v) { o.passwordFile = v; }}},
      {"password-env", {true, [](Options& o, const std::string& v) { o.passwordEnv = v; }}},
      {"no-password", {false, [](Options& o, const std::string&) { o.noPassword = true; }}},
      {"read-only", {false, [](Options& o, const std::string&) { o.readOnly = true; }}},
      {"wait", {true, [](Options& o, const std::string& v) { o.waitSeconds = parseSeconds(v); }}},
      {"json", {false, [](Options& o, const std::string&) { o.json = true; }}},
      {"trace", {true, [](Options& o, const std::string& v) { o.traceFile = v; }}},
      {"help", {false, [](Options& o, const std::string&) { o.help = true; }}},
      {"format", {true, [](Options& o, const std::string& v) { o.format = v; }}},
      {"expire-days",
       {true, [](Options& o, const std::string& v) { o.expireDays = parseInteger("--expire-days", v, 0, 36500); }}},
      {"table", {true, [](Options& o, const std::string& v) { o.table = v; }}},
      {"expiring",
       {true, [](Options& o, const std::string& v) { o.expiring = parseInteger("--expiring", v, 0, 36500); }}},
      {"label", {true, [](Options& o, const std::string& v) { o.label = v; }}},
      {"to", {true, [](Options& o, const std::string& v) { o.to = v; }}},
      {"cert", {true, [](Options& o, const std::string& v) { o.cert = v; }}},
      {"key", {true, [](Options& o, const std::string& v) { o.key = v; }}},
      {"pkcs12", {true, [](Options& o, const std::string& v) { o.pkcs12 = v; }}},
      {"out", {true, [](Options& o, const std::string& v) { o.out = v; }}},
      {"bundle", {true, [](Options& o, const std::string& v) { o.bundle = v; }}},
      {"crl", {true, [](Options& o, const std::string& v) { o.crl = v; }}},
      {"subject", {true, [](Options& o, const std::string& v) { o.subject = v; }}},
      {"key-type", {true, [](Options& o, const std::string& v) { o.keyType = v; }}},
      {"sha1", {true, [](Options& o, const std::string& v) { o.sha1 = v; }}},
      {"sha256", {true, [](Options& o, const std::string& v) { o.sha256 = v; }}},
      {"by", {true, [](Options& o, const std::string& v) { o.by = v; }}},
      {"days", {true, [](Options& o, const std::string& v) { o.days = parseInteger("--days", v, 1, 36500); }}},
      {"trusted", {false, [](Options& o, const std::string&) { o.trusted = true; }}},
      {"with-key", {false, [](Options& o, const std::string&) { o.withKey = true; }}},
      {"check-only", {false, [](Options& o, const std::string&) { o.checkOnly = true; }}},
      {"new-password-file", {true, [](Options& o, const std::string& v) { o.newPasswordFile = v; }}},
      {"new-password-env", {true, [](Options& o, const std::string& v) { o.newPasswordEnv = v; }}},
      {"pkcs12-password-file", {true, [](Options& o, const std::string& v) { o.pkcs12PasswordFile = v; }}},
      {"pkcs12-password-env", {true, [](Options& o, const std::string& v) { o.pkcs12PasswordEnv = v; }}},
      {"at", {true, [](Options& o, const std::string& v) { o.at = parseTime("--at", v); }}},
      {"ca", {true, [](Options& o, const std::string& v) { o.ca = v; }}},
      {"request", {true, [](Options& o, const std::string& v) { o.request = v; }}},
      {"ca-extension", {false, [](Options& o, const std::string&) { o.caExtension = true; }}},
      {"set", {true, [](Options& o, const std::string& v) { o.set = v; }}},
      {"on", {false, [](Options& o, const std::string&) { o.on = true; }}},
      {"off", {false, [](Options& o, const std::string&) { o.off = true; }}},
      {"from", {true, [](Options& o, const std::string& v) { o.from = v; }}},
      {"from-password-file", {true, [](Options& o, const std::string& v) { o.fromPasswordFile = v; }}},
      {"chain", {false, [](Options& o, const std::string&) { o.chain = true; }}},
      {"check", {false, [](Options& o, const std::string&) { o.check = true; }}},
  };
  return rules;
}

const std::set<std::string>& commonOptions() {
  static const std::set<std::string> common = {"password-file", "password-env", "no-password", "read-only",
                                               "wait",          "json",         "trace",       "help"};
  return common;
}

struct CommandRule {
  std::set<std::string> options;
  size_t maxPositional;
  const char* usage;
  const char* summary;
};

const std::map<std::string, CommandRule>& commandRules() {
  static const std::map<std::string, CommandRule> rules = {
      {"create",
       {{"db", "format", "expire-days"},
        0,
        "create --db BASE [--format 3|4|6] [--expire-days N]",
        "make a new database (format 6 unless told otherwise)"}},
      {"info", {{"db"}, 0, "info --db BASE", "format, password expiry, label and the state of each table"}},
      {"list",
       {{"db", "table", "expiring", "check", "at"},
        0,
        "list --db BASE [--table keys|requests|crls|all] [--expiring DAYS] [--check [--at TIME]]",
        "one row per record"}},
      {"show", {{"db", "label", "table"}, 0, "show --db BASE --label L [--table T]", "one record in full"}},
      {"find",
       {{"db", "sha1", "sha256", "by", "cert"},
        0,
        "find --db BASE (--sha1 HEX | --sha256 HEX | --by subject|public-key|issuer-serial|tbs|signature|issuer "
        "--cert FILE)",
        "the records with a fingerprint, or that a lookup selects"}},
      {"add",
       {{"db", "label", "cert", "bundle", "trusted"},
        0,
        "add --db BASE (--label L --cert FILE | --bundle FILE) [--trusted]",
        "a certificate without key, or every certificate of a PEM bundle"}},
      {"import",
       {{"db", "label", "pkcs12", "cert", "key", "trusted", "pkcs12-password-file", "pkcs12-password-env"},
        0,
        "import --db BASE --label L (--pkcs12 FILE | --cert FILE --key FILE) [--trusted]",
        "a certificate with its private key"}},
      {"export",
       {{"db", "label", "out", "format", "with-key", "table", "chain", "pkcs12-password-file", "pkcs12-password-env"},
        0,
        "export --db BASE --label L --out FILE [--format pem|der|pkcs12] [--with-key] [--chain] [--table T]",
        "write a certificate, request or CRL (and a key, encrypted) to a file"}},
      {"delete", {{"db", "label", "table"}, 0, "delete --db BASE --label L [--table T]", "remove a record"}},
      {"rename",
       {{"db", "label", "to", "table"}, 0, "rename --db BASE --label L --to NEW [--table T]", "relabel a record"}},
      {"request",
       {{"db", "label", "subject", "key-type", "out"},
        0,
        "request --db BASE --label L --subject DN [--key-type TYPE] --out REQ.pem",
        "a new key pair and its certificate request"}},
      {"receive",
       {{"db", "cert", "label", "trusted"},
        0,
        "receive --db BASE --cert FILE [--label L] [--trusted]",
        "the signed certificate of a pending request"}},
      {"self-sign",
       {{"db", "label", "subject", "days", "key-type", "trusted"},
        0,
        "self-sign --db BASE --label L --subject DN [--days N] [--key-type TYPE] [--trusted]",
        "a new key and a self-signed certificate"}},
      {"add-crl", {{"db", "label", "crl"}, 0, "add-crl --db BASE --label L --crl FILE", "a CRL"}},
      {"validate",
       {{"db", "label", "cert", "at"},
        0,
        "validate --db BASE (--label L | --cert FILE) [--at TIME]",
        "the chain of a certificate from the database's trusted CAs and CRLs, and a verdict"}},
      {"sign",
       {{"db", "ca", "request", "out", "days", "ca-extension"},
        0,
        "sign --db BASE --ca LABEL --request REQ.pem --out CERT.pem [--days N] [--ca-extension]",
        "the key of a CA record signs a certificate request"}},
      {"default",
       {{"db", "set"}, 0, "default --db BASE [--set LABEL]", "the default key record, or make one the default"}},
      {"trust",
       {{"db", "label", "on", "off"},
        0,
        "trust --db BASE --label L --on|--off",
        "trust a certificate as a CA, or stop trusting it"}},
      {"merge",
       {{"db", "from", "from-password-file"},
        0,
        "merge --db BASE --from OTHER [--from-password-file F]",
        "every record of another database that is not here yet"}},
      {"password",
       {{"db", "new-password-file", "new-password-env", "expire-days"},
        0,
        "password --db BASE [--new-password-file F | --new-password-env VAR] [--expire-days N]",
        "change the password of every table and re-encrypt every private key"}},
      {"label", {{"db"}, 0, "label --db BASE", "the database label"}},
      {"verify", {{"db"}, 0, "verify --db BASE", "check hashes, sizes and every record"}},
      {"repair",
       {{"db", "check-only", "new-password-file", "new-password-env"},
        0,
        "repair --db BASE [--check-only] [--new-password-file F | --new-password-env VAR]",
        "mend tables left unopenable by an interrupted change"}},
      {"demo", {{}, 1, "demo [DIR]", "a demonstration database in DIR (default ./demo), then info and list"}},
      {"help", {{}, 1, "help [COMMAND]", "this text, or the help of one command"}},
  };
  return rules;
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
    "  --help                help of the command\n";

}  // namespace

int64_t parseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) {
    throw UsageError(option + ": not a number: '" + text + "'");
  }
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') throw UsageError(option + ": not a number: '" + text + "'");
  if (v < min || v > max) {
    throw UsageError(option + ": " + text + " is outside " + std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

namespace {

// Reads exactly n digits at text[pos] (false when they are not there).
bool digits(const std::string& text, size_t& pos, size_t n, int& value) {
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
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

int64_t parseTime(const std::string& option, const std::string& text) {
  auto bad = [&]() -> UsageError {
    return UsageError(option + ": not a time: '" + text +
                      "' (use 2030-01-01T00:00:00Z, an offset such as +02:00, or seconds since 1970)");
  };
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return parseInteger(option, text, 0, 253402300799);  // to the end of year 9999
  }
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, month) ||
      pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, day)) {
    throw bad();
  }
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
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
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, second)) throw bad();
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) throw bad();
      }
    }
    if (hour > 23 || minute > 59 || second > 60) throw bad();
    if (pos >= text.size()) throw bad();  // a time of day needs its zone
    const char zone = text[pos++];
    if (zone == 'Z' || zone == 'z') {
      if (pos != text.size()) throw bad();
    } else if (zone == '+' || zone == '-') {
      int oh = 0, om = 0;
      if (!digits(text, pos, 2, oh)) throw bad();
      if (pos < text.size() && text[pos] == ':') ++pos;
      if (!digits(text, pos, 2, om) || pos != text.size() || oh > 23 || om > 59) throw bad();
      offset = (oh * 3600 + om * 60) * (zone == '+' ? 1 : -1);
    } else {
      throw bad();
    }
  }
  const int64_t t = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  if (t < 0) throw bad();
  return t;
}

const std::vector<std::string>& commandNames() {
  static const std::vector<std::string> names = {
      "create",  "info",    "list",      "show",    "find",     "add",   "import", "export", "delete", "rename",
      "request", "receive", "self-sign", "add-crl", "validate", "sign",  "default", "trust",  "merge",
      "password", "label",  "verify",    "repair",  "demo",     "help"};
  return names;
}

std::string helpText(const std::string& command) {
  const auto& rules = commandRules();
  auto it = rules.find(command);
  if (command.empty() || command == "help" || it == rules.end()) {
    std::string text = "Usage: zefkeydb COMMAND [OPTIONS]\n\nCommands:\n";
    for (const auto& name : commandNames()) {
      const CommandRule& rule = rules.at(name);
      std::string line = "  " + name;
      line.resize(14, ' ');
      text += line + rule.summary + "\n";
    }
    text += "\n";
    text += kCommonHelp;
    text += "\nExit status: 0 success, 1 failure, 2 usage error. 'zefkeydb COMMAND --help' for one command.\n";
    return text;
  }
  std::string text = std::string("Usage: zefkeydb ") + it->second.usage + "\n\n" + it->second.summary + ".\n";
  if (command == "create") {
    text +=
        "\n  --format 3|4|6        file format version (default 6)\n"
        "  --expire-days N       the password expires after N days (default: never)\n";
  } else if (command == "list") {
    text +=
        "\n  --table T             keys, requests, crls or all (default all)\n"
        "  --expiring DAYS       only records that expire (CRLs: next update) within DAYS\n"
        "  --check               a column with each certificate's 'validate' verdict\n"
        "  --at TIME             the moment of the check (default now)\n";
  } else if (command == "validate") {
    text +=
        "\n  --label L             the certificate of a key record\n"
        "  --cert FILE           a certificate file (PEM or DER)\n"
        "  --at TIME             2030-01-01T00:00:00Z (RFC 3339) or seconds since 1970; default now\n"
        "Verdicts: valid, expired, not yet valid, revoked, untrusted, broken signature, invalid.\n"
        "Exit status 0 only when the verdict is valid.\n";
  } else if (command == "sign") {
    text +=
        "\n  --ca LABEL            the key record of the CA (certificate with basicConstraints CA:TRUE and a key)\n"
        "  --request REQ.pem     the PKCS #10 request (PEM or DER); its own signature must verify\n"
        "  --out CERT.pem        the new certificate\n"
        "  --days N              validity in days (default 365)\n"
        "  --ca-extension        make a CA certificate (basicConstraints CA:TRUE, keyCertSign, cRLSign)\n";
  } else if (command == "trust") {
    text += "\n  --on, --off           set or clear the trusted flag\n";
  } else if (command == "merge") {
    text +=
        "\n  --from OTHER          the database to take records from (any format; opened read-only)\n"
        "  --from-password-file F  its password (default: the password of this database)\n";
  } else if (command == "export") {
    text +=
        "\n  --format F            pem (default), der or pkcs12\n"
        "  --with-key            also the private key (pem: encrypted PKCS #8; pkcs12)\n"
        "  --chain               pem only: the certificate followed by its chain from the database\n"
        "  --pkcs12-password-file F, --pkcs12-password-env VAR\n"
        "                        password of the PKCS #12 file or of the encrypted key; else asked for\n"
        "                        on a terminal, else the database password\n";
  } else if (command == "import") {
    text +=
        "\n  --pkcs12-password-file F, --pkcs12-password-env VAR\n"
        "                        password of the PKCS #12 file or of an encrypted PEM key; else asked\n"
        "                        for on a terminal, else the database password\n";
  } else if (command == "request" || command == "self-sign") {
    text +=
        "\n  --subject DN          CN=host.example,O=Example or /O=Example/CN=host.example\n"
        "  --key-type TYPE       rsa:2048, rsa:3072, ec:P-256 (default), ec:P-384 or ed25519\n";
    if (command == "self-sign") text += "  --days N              validity in days (default 365)\n";
  } else if (command == "password") {
    text +=
        "\n  --new-password-file F, --new-password-env VAR\n"
        "                        the new password (else asked for twice on a terminal)\n"
        "  --expire-days N       the new password expires after N days (default: never)\n";
  } else if (command == "find") {
    text +=
        "\n  --by subject|public-key|issuer-serial|tbs|signature   keys (public-key: also requests)\n"
        "  --by issuer           CRLs issued by the issuer of --cert\n";
  } else if (command == "repair") {
    text +=
        "\n  --check-only          report what would be changed, change nothing\n"
        "  --new-password-file F, --new-password-env VAR\n"
        "                        the new password of a password change that may have been\n"
        "                        interrupted: tried where the password does not open a table\n";
  }
  if (command != "help") text += std::string("\n") + kCommonHelp;
  return text;
}

Options parseArguments(int argc, const char* const* argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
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
    auto rule = optionRules().find(name);
    if (rule != optionRules().end() && rule->second.takesValue && args[k].find('=') == std::string::npos) ++k;
  }
  if (o.command.empty()) o.command = "help";
  const auto& commands = commandRules();
  auto cmd = commands.find(o.command);
  if (cmd == commands.end()) throw UsageError("unknown command '" + o.command + "'");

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
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "password" || name == "new-password" || name == "pkcs12-password") {
      throw UsageError("--" + name + ": a password is never taken as an argument; use --" + name + "-file F" +
                       " or --" + name + "-env VAR");
    }
    auto rule = optionRules().find(name);
    if (rule == optionRules().end()) throw UsageError("unknown option --" + name);
    if (commonOptions().count(name) == 0 && cmd->second.options.count(name) == 0) {
      throw UsageError("option --" + name + " does not apply to '" + o.command + "'");
    }
    if (rule->second.takesValue) {
      if (!value) {
        if (i >= args.size()) throw UsageError("option --" + name + " needs a value");
        value = args[i++];
      }
    } else if (value) {
      throw UsageError("option --" + name + " takes no value");
    }
    rule->second.apply(o, value.value_or(std::string()));
  }
  if (o.positional.size() > cmd->second.maxPositional) {
    throw UsageError("unexpected argument '" + o.positional[cmd->second.maxPositional] + "'");
  }
  int sources = (o.passwordFile.empty() ? 0 : 1) + (o.passwordEnv.empty() ? 0 : 1) + (o.noPassword ? 1 : 0);
  if (sources > 1) throw UsageError("give at most one of --password-file, --password-env and --no-password");
  if (!o.pkcs12PasswordFile.empty() && !o.pkcs12PasswordEnv.empty()) {
    throw UsageError("give at most one of --pkcs12-password-file and --pkcs12-password-env");
  }
  if (cmd->second.options.count("db") != 0 && o.db.empty() && !o.help) {
    throw UsageError("'" + o.command + "' needs --db BASE");
  }
  return o;
}

}  // namespace zefkeydb
