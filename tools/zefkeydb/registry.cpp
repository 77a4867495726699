#include "registry.h"

#include <map>

#include "options.h"

namespace zefkeydb {

// One per file under commands/.
extern const CommandSpec createCommand, infoCommand, listCommand, showCommand, findCommand, addCommand, importCommand,
    exportCommand, deleteCommand, renameCommand, requestCommand, receiveCommand, selfSignCommand, addCrlCommand,
    validateCommand, signCommand, defaultCommand, trustCommand, mergeCommand, revokeCommand, genCrlCommand,
    printCommand, passwordCommand, labelCommand, verifyCommand, repairCommand, demoCommand, helpCommand;

bool CommandSpec::accepts(const OptionSpec& option) const {
  for (const OptionSpec* o : options) {
    if (o == &option) return true;
  }
  return false;
}

const std::vector<const CommandSpec*>& commands() {
  static const std::vector<const CommandSpec*> all = {
      &createCommand,   &infoCommand,   &listCommand,     &showCommand,   &findCommand,     &addCommand,
      &importCommand,   &exportCommand, &deleteCommand,   &renameCommand, &requestCommand,  &receiveCommand,
      &selfSignCommand, &addCrlCommand, &validateCommand, &signCommand,   &defaultCommand,  &trustCommand,
      &mergeCommand,    &revokeCommand, &genCrlCommand,   &printCommand,  &passwordCommand, &labelCommand,
      &verifyCommand,   &repairCommand, &demoCommand,     &helpCommand};
  return all;
}

const CommandSpec* commandNamed(const std::string& name) {
  for (const CommandSpec* c : commands()) {
    if (name == c->name) return c;
  }
  return nullptr;
}

const std::vector<const OptionSpec*>& commonOptions() {
  static const std::vector<const OptionSpec*> common = {&opt::passwordFile, &opt::passwordEnv, &opt::noPassword,
                                                        &opt::readOnly,     &opt::wait,        &opt::json,
                                                        &opt::trace,        &opt::help,        &opt::version};
  return common;
}

const OptionSpec* optionNamed(const std::string& name) {
  // Every option by name: the common ones and those of every command (an
  // option several commands accept is one declaration).
  static const std::map<std::string, const OptionSpec*> byName = [] {
    std::map<std::string, const OptionSpec*> all;
    for (const OptionSpec* o : commonOptions()) all.emplace(o->name, o);
    for (const CommandSpec* c : commands()) {
      for (const OptionSpec* o : c->options) all.emplace(o->name, o);
    }
    return all;
  }();
  auto it = byName.find(name);
  return it != byName.end() ? it->second : nullptr;
}

}  // namespace zefkeydb
