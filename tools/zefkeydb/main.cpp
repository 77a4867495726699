// zefkeydb: manages key databases through the key-database plug-in.
#include <iostream>

#include "commands.h"
#include "context.h"
#include "options.h"
#include "output.h"
#include "registry.h"

int main(int argc, char** argv) {
  // The one run of the tool: every command and the error line read it.
  zefkeydb::Context context;
  std::string command;
  int status = zefkeydb::runCommandGuarded(context, [&] {
    zefkeydb::Options o = zefkeydb::parseArguments(argc, argv);
    command = o.command;
    return zefkeydb::runCommand(context, o);
  });
  if (status == 2 && command.empty()) {
    // The command line did not parse: name the command it was meant for.
    for (int i = 1; i < argc; ++i) {
      for (const zefkeydb::CommandDecl* c : zefkeydb::commands()) {
        if (command.empty() && c->name == std::string(argv[i])) command = c->name;
      }
    }
  }
  if (status == 2) {
    std::cerr << "Try 'zefkeydb " << (command.empty() || command == "help" ? "" : command + " ") << "--help'.\n";
  }
  std::cout.flush();
  return status;
}
