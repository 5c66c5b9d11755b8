// The console's users on the command line: "usuario adicionar|remover|senha NOME". The password
// is read from the terminal without echo (twice), or from the first line of standard input when
// that is not a terminal (scripts); never from the command line.
#pragma once

#include <string>

namespace stock::console {

// Returns the program's exit status; messages go to stdout and stderr.
int runUserCommand(const std::string& db, const std::string& action, const std::string& name);

} // namespace stock::console
