// The command registry of zefkeydb.
//
// Each command is declared once, in its own file under commands/: its name,
// usage line, one-line summary, the options it accepts, the part of its help
// that is its own, and its handler. Options are declared once too, each with
// the kind of value it takes and its usual help line: those that several
// commands accept are the shared vocabulary of options.h, those of one
// command live beside it. Parsing, the overview, every command's --help (and
// through them the man page and the completion, made from what --help
// prints) all read these declarations.
#ifndef ZEFKEYDB_REGISTRY_H
#define ZEFKEYDB_REGISTRY_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zefkeydb {

class Context;
class Options;

enum class OptionKind {
  Flag,          // --name, no value
  Text,          // --name VALUE, kept as given ("" when absent)
  OptionalText,  // --name VALUE, absent and empty told apart
  Integer,       // --name N within [min, max]
  Time,          // --name TIME (seconds since 1970, or a date and time)
  Seconds,       // --name SECONDS from 0 to 86400, fractions allowed
};

// One option. The help line is what a command's help shows for it unless the
// command describes the option in its own words; null shows "--name" alone.
struct OptionDecl {
  const char* name;
  OptionKind kind;
  const char* help;
  int64_t min;
  int64_t max;
  // Its value names a database: BASE.keydb, .reqdb and .crldb mean BASE.
  bool database;

  constexpr bool takesValue() const { return kind != OptionKind::Flag; }
};

// The typed faces of an option, by the value Options hands back for it.
struct FlagOption : OptionDecl {
  constexpr explicit FlagOption(const char* n, const char* h = nullptr)
      : OptionDecl{n, OptionKind::Flag, h, 0, 0, false} {}
};
struct TextOption : OptionDecl {
  constexpr explicit TextOption(const char* n, const char* h = nullptr, bool db = false)
      : OptionDecl{n, OptionKind::Text, h, 0, 0, db} {}
};
struct OptionalTextOption : OptionDecl {
  constexpr explicit OptionalTextOption(const char* n, const char* h = nullptr)
      : OptionDecl{n, OptionKind::OptionalText, h, 0, 0, false} {}
};
struct IntegerOption : OptionDecl {
  constexpr IntegerOption(const char* n, int64_t lo, int64_t hi, const char* h = nullptr)
      : OptionDecl{n, OptionKind::Integer, h, lo, hi, false} {}
};
struct TimeOption : OptionDecl {
  constexpr explicit TimeOption(const char* n, const char* h = nullptr)
      : OptionDecl{n, OptionKind::Time, h, 0, 0, false} {}
};
struct SecondsOption : OptionDecl {
  constexpr SecondsOption(const char* n, int64_t fallback, const char* h = nullptr)
      : OptionDecl{n, OptionKind::Seconds, h, fallback, 0, false} {}
};

// Runs a command once its command line has parsed; returns the exit status.
using CommandHandler = int (*)(Context& c, const Options& o);

struct CommandDecl {
  const char* name;
  // The synopsis after "zefkeydb " and the summary of the overview.
  const char* usage;
  const char* summary;
  // The options it accepts besides the common ones.
  std::vector<const OptionDecl*> options;
  // The command's own part of its help, after the usage and summary:
  // "\n" and its option lines and notes, or "". Options it does not
  // describe get their usual line, listed first.
  std::string help;
  // How many words besides the command it takes (print FILE, demo [DIR]).
  size_t maxPositional;
  // Null for help, which the caller answers before any command runs.
  CommandHandler handler;
  // Runs without a database password (print, demo, help).
  bool needsNoPassword = false;

  bool accepts(const OptionDecl& option) const;
};

// Every command, in the order the overview lists them.
const std::vector<const CommandDecl*>& commands();
// The command of that name, or null.
const CommandDecl* commandNamed(const std::string& name);
// The option of that name that any command accepts (or a common one), or null.
const OptionDecl* optionNamed(const std::string& name);
// The options every command accepts.
const std::vector<const OptionDecl*>& commonOptions();

}  // namespace zefkeydb

#endif  // ZEFKEYDB_REGISTRY_H
