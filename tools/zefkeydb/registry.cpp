/*
 * Looks up commands and options by name in fixed tables of pointers to declarations defined
 * elsewhere. optionNamed builds its index from commonOptions() and the option list of each entry
 * in commands(), so a command left out of that table contributes no options either. The tables are
 * function-local statics, built on first use and then shared.
 */
#include "registry.h"

#include <map>

#include "options.h"

namespace zefkeydb {

// One per file under commands/.
extern const CommandDecl createCommand, infoCommand, listCommand, showCommand, findCommand, addCommand, importCommand,
    exportCommand, deleteCommand, renameCommand, requestCommand, receiveCommand, selfSignCommand, addCrlCommand,
    validateCommand, signCommand, defaultCommand, trustCommand, mergeCommand, revokeCommand, genCrlCommand,
    printCommand, passwordCommand, labelCommand, verifyCommand, repairCommand, demoCommand, helpCommand;

bool CommandDecl::accepts(const OptionDecl& option) const {
  for (const OptionDecl* o : options) {
    // Compares addresses, not names: a second declaration with the same name does not match.
    // Common options are not consulted, so one missing from the list yields false.
    if (o == &option) return true;
  }
  return false;
}

const std::vector<const CommandDecl*>& commands() {
  static const std::vector<const CommandDecl*> all = {
      &createCommand,   &infoCommand,   &listCommand,     &showCommand,   &findCommand,     &addCommand,
      &importCommand,   &exportCommand, &deleteCommand,   &renameCommand, &requestCommand,  &receiveCommand,
      &selfSignCommand, &addCrlCommand, &validateCommand, &signCommand,   &defaultCommand,  &trustCommand,
      &mergeCommand,    &revokeCommand, &genCrlCommand,   &printCommand,  &passwordCommand, &labelCommand,
      &verifyCommand,   &repairCommand, &demoCommand,     &helpCommand};
  return all;
}

const CommandDecl* commandNamed(const std::string& name) {
  for (const CommandDecl* c : commands()) {
    // The whole name must match, case included: "list" is found, "lis" gives null.
    if (name == c->name) return c;
  }
  return nullptr;
}

const std::vector<const OptionDecl*>& commonOptions() {
  static const std::vector<const OptionDecl*> common = {&opt::passwordFile, &opt::passwordEnv, &opt::noPassword,
                                                        &opt::readOnly,     &opt::wait,        &opt::json,
                                                        &opt::trace,        &opt::help,        &opt::version};
  return common;
}

// First call it after static initialization: the index copies the commands' option lists once, and
// a list not yet constructed would stay missing.
const OptionDecl* optionNamed(const std::string& name) {
  // Every option by name: the common ones and those of every command (an
  // option several commands accept is one declaration).
  static const std::map<std::string, const OptionDecl*> byName = [] {
    std::map<std::string, const OptionDecl*> all;
    for (const OptionDecl* o : commonOptions()) all.emplace(o->name, o);
    for (const CommandDecl* c : commands()) {
      // emplace keeps the first entry for a name, so common options win, then earlier commands.
      for (const OptionDecl* o : c->options) all.emplace(o->name, o);
    }
    return all;
  }();
  auto it = byName.find(name);
  return it != byName.end() ? it->second : nullptr;
}

}  // namespace zefkeydb
