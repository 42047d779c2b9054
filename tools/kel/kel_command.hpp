#pragma once
// The `kel` command: the installation's INI, record and signal files for scripts and engineers.
// Kept apart from main() so that the whole command runs inside a test.
#include <iosfwd>
#include <string>
#include <vector>

namespace kel_tool {

// Runs the command line `args` (without the program name). Output goes to `out`, the progress
// bar and error lines to `err`. Gives the exit status: 0 done, 1 a file rejected or a key missing
// (one line naming the file), 2 a wrong command line.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kel_tool
