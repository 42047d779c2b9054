/*
 * Builds the list of variables for a new image, either from fixed link and board entries plus the
 * kel signal families, or by parsing a table of "NAME TYPE" lines. Parse errors are thrown as
 * TableError with the source and a 1-based line number. data_length turns a type code into the
 * byte length stored with each item.
 */
#include "variable_table.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kellib/image_types.hpp"
#include "kellib/signal_families.hpp"

namespace vazud {
namespace {

// Appends f.count entries named kel::signal_name(f, 0) through kel::signal_name(f, count - 1), all
// sharing the one type code.
void add_family(std::vector<Variable>& out, const kel::SignalFamily& f, char type) {
    for (int i = 0; i < f.count; ++i) out.push_back({kel::signal_name(f, i), type});
}

}  // namespace

std::vector<Variable> builtin_table() {
    std::vector<Variable> t;
    // This is only a capacity hint, and the vector still grows if the families hold more entries.
    t.reserve(465);
    // Link status.
    t.push_back({"IORSH_IORConnectStatus", 'B'});
    t.push_back({"IORSH_IORConnectIndikator", 'B'});
    t.push_back({"IORSH_ErrorsIn", 'L'});
    t.push_back({"IORSH_ErrorsOut", 'L'});
    t.push_back({"IORSH_LastContact", 'L'});
    t.push_back({"IORSH_LastData", 'L'});
    // Inputs from the board.
    add_family(t, kel::counter_family, 'W');
    add_family(t, kel::di_family, 'B');
    add_family(t, kel::ai_family, 'M');
    add_family(t, kel::ai_val_family, 'D');
    t.push_back({"IORSH_IORGetOutputRelay", 'B'});
    // Outputs to the board.
    t.push_back({"IORSH_IORSetOutputRelay", 'B'});
    t.push_back({"IORSH_IORZeroCounter", 'B'});
    add_family(t, kel::do_family, 'B');
    add_family(t, kel::ao_family, 'M');
    return t;
}

std::vector<Variable> parse_table(std::istream& in, const std::string& source) {
    std::vector<Variable> t;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Everything from the first '#' is cut before splitting, so "A B # note" keeps two fields
        // and a name can never contain '#'.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string name, type, extra;
        if (!(fields >> name)) continue;  // blank or comment only
        // For example, a bad third line of "t.txt" throws "t.txt:3: <reason> (expected a line
        // "NAME TYPE")".
        auto fail = [&](const std::string& why) {
            throw TableError(source + ":" + std::to_string(number) + ": " + why +
                             " (expected a line \"NAME TYPE\")");
        };
        if (!(fields >> type)) fail("missing type code after \"" + name + "\"");
        if (fields >> extra) fail("unexpected text \"" + extra + "\" after the type code");
        if (type.size() != 1) fail("type code \"" + type + "\" is not one character");
        // This limit lets the builder copy a name into the 256-byte record name field, which then
        // may have no zero byte.
        if (name.size() > 256) fail("name longer than 256 bytes");
        t.push_back({name, type[0]});
    }
    // Only a read error fails here; reaching end of file ends the loop normally.
    if (in.bad()) throw TableError("cannot read variable table " + source);
    return t;
}

std::vector<Variable> read_table_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw TableError("cannot read variable table " + path);
    return parse_table(in, path);
}

long data_length(char type) {
    auto t = kel::image_type_of(type);
    // A code that kel does not know gives length 0 rather than an error, since table files may
    // hold any single character.
    return t ? kel::data_length(*t) : 0;
}

}  // namespace vazud
