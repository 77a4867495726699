// The command registry: an option name means one declaration wherever a
// command accepts it (else a command's handler would read a declaration the
// parser never fills), and every command's help shows each option it
// accepts, since the man page and the completion learn the options there.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "options.h"
#include "registry.h"

namespace zeftest {
namespace {

TEST(ToolRegistry, EachOptionNameHasOneDeclaration) {
  std::map<std::string, const zefkeydb::OptionDecl*> seen;
  auto check = [&](const zefkeydb::OptionDecl* option, const std::string& where) {
    auto it = seen.emplace(option->name, option).first;
    EXPECT_EQ(it->second, option) << "--" << option->name << " is declared again for " << where;
    EXPECT_EQ(zefkeydb::optionNamed(option->name), option) << "--" << option->name;
  };
  for (const zefkeydb::OptionDecl* option : zefkeydb::commonOptions()) check(option, "every command");
  for (const zefkeydb::CommandDecl* command : zefkeydb::commands()) {
    for (const zefkeydb::OptionDecl* option : command->options) check(option, command->name);
  }
  EXPECT_EQ(zefkeydb::optionNamed("no-such-option"), nullptr);
}

TEST(ToolRegistry, EveryCommandsHelpShowsEachOfItsOptions) {
  for (const zefkeydb::CommandDecl* command : zefkeydb::commands()) {
    SCOPED_TRACE(command->name);
    EXPECT_EQ(zefkeydb::commandNamed(command->name), command);
    const std::string help = zefkeydb::helpText(command->name);
    for (const zefkeydb::OptionDecl* option : command->options) {
      // As an option line of its own: "  --name" at a line's start or after ", ".
      const std::string name = std::string("--") + option->name;
      EXPECT_TRUE(help.find("\n  " + name) != std::string::npos || help.find(", " + name) != std::string::npos)
          << name << " has no line in:\n"
          << help;
    }
  }
}

}  // namespace
}  // namespace zeftest
