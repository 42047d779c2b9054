#pragma once
// The variables of a new image: the built-in table of the router's variables, or a table file.
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vazud {

struct Variable {
    std::string name;
    char type;
};

// A table file that cannot be read or holds a malformed line; the message names file and line.
class TableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every variable that the router reads or writes, for every device kind.
std::vector<Variable> builtin_table();

// One variable a line: the name and the type code, separated by blanks; "#" starts a comment,
// blank lines are skipped. A name has at most 256 bytes, a type code is one character.
std::vector<Variable> read_table_file(const std::string& path);

// The same from a stream; `source` names it in errors.
std::vector<Variable> parse_table(std::istream& in, const std::string& source);

// Bytes of `data` that the kind uses (what an item's length holds).
long data_length(char type);

}  // namespace vazud
