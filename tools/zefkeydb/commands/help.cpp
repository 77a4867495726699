// help: the overview of every command, or the help of one. It is answered before any command runs (runCommand), as
// --help and -h are.
#include "registry.h"

namespace zefkeydb {

extern const CommandDecl helpCommand{
    "help", "help [COMMAND]", "this text, or the help of one command", {}, "", 1, nullptr, true};

}  // namespace zefkeydb
