#include "variable_table.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "router/signal_families.hpp"

namespace vazud {
namespace {

void add_family(std::vector<Variable>& out, const router::SignalFamily& f, char type) {
    for (int i = 0; i < f.count; ++i) out.push_back({router::signal_name(f, i), type});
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
    add_family(t, router::counter_family, 'W');
    add_family(t, router::di_family, 'B');
    add_family(t, router::ai_family, 'M');
    add_family(t, router::ai_val_family, 'D');
    t.push_back({"IORSH_IORGetOutputRelay", 'B'});
    // Outputs to the board.
    t.push_back({"IORSH_IORSetOutputRelay", 'B'});
    t.push_back({"IORSH_IORZeroCounter", 'B'});
    add_family(t, router::do_family, 'B');
    add_family(t, router::ao_family, 'M');
    return t;
}

std::vector<Variable> parse_table(std::istream& in, const std::string& source) {
    std::vector<Variable> t;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string name, type, extra;
        if (!(fields >> name)) continue;  // blank or comment only
        auto fail = [&](const std::string& why) {
            throw TableError(source + ":" + std::to_string(number) + ": " + why +
                             " (expected a line \"NAME TYPE\")");
        };
        if (!(fields >> type)) fail("missing type code after \"" + name + "\"");
        if (fields >> extra) fail("unexpected text \"" + extra + "\" after the type code");
        if (type.size() != 1) fail("type code \"" + type + "\" is not one character");
        if (name.size() > 256) fail("name longer than 256 bytes");
        t.push_back({name, type[0]});
    }
    if (in.bad()) throw TableError("cannot read variable table " + source);
    return t;
}

std::vector<Variable> read_table_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw TableError("cannot read variable table " + path);
    return parse_table(in, path);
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
