#include "variable_table.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vazud {
namespace {

void add_family(std::vector<Variable>& out, const char* pattern, int count, char type) {
    char buf[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, pattern, i);
        out.push_back({buf, type});
    }
}

}  // namespace

std::vector<Variable> builtin_table() {
    std::vector<Variable> t;
    t.reserve(465);
    // Link status.
    t.push_back({"IORSH_IORConnectStatus", 'B'});
    t.push_back({"IORSH_IORConnectIndikator", 'B'});
    t.push_back({"IORSH_ErrorsIn", 'L'});
    t.push_back({"IORSH_ErrorsOut", 'L'});
    t.push_back({"IORSH_LastContact", 'L'});
    t.push_back({"IORSH_LastData", 'L'});
    // Inputs from the board.
    add_family(t, "IORSH_Count_%i", 8, 'W');
    add_family(t, "IORSH_DI_%03i", 128, 'B');
    add_family(t, "IORSH_AI_%02i", 64, 'M');
    add_family(t, "IORSH_AI_VAL_%02i", 64, 'D');
    t.push_back({"IORSH_IORGetOutputRelay", 'B'});
    // Outputs to the board.
    t.push_back({"IORSH_IORSetOutputRelay", 'B'});
    t.push_back({"IORSH_IORZeroCounter", 'B'});
    add_family(t, "IORSH_DO_%03i", 128, 'B');
    add_family(t, "IORSH_AO_%02i", 64, 'M');
    return t;
}

std::vector<Variable> read_table_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw TableError("cannot read variable table " + path);
    std::vector<Variable> t;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string name, type, extra;
        if (!(fields >> name)) continue;  // blank or comment only
        auto fail = [&](const std::string& why) {
            throw TableError(path + ":" + std::to_string(number) + ": " + why +
                             " (expected a line \"NAME TYPE\")");
        };
        if (!(fields >> type)) fail("missing type code after \"" + name + "\"");
        if (fields >> extra) fail("unexpected text \"" + extra + "\" after the type code");
        if (type.size() != 1) fail("type code \"" + type + "\" is not one character");
        if (name.size() > 256) fail("name longer than 256 bytes");
        t.push_back({name, type[0]});
    }
    if (in.bad()) throw TableError("cannot read variable table " + path);
    return t;
}

long data_length(char type) {
    switch (type) {
    case 'B': case 'O': case 'H': return 1;
    case 'M': case 'W': return 2;
    case 'L': return static_cast<long>(sizeof(long));
    case 'D': return 8;
    case '$': return 64;
    default: return 0;
    }
}

}  // namespace vazud
