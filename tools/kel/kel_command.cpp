/*
 * Carries out the kel tool's commands. run picks ini, records or signals from the first argument;
 * each handler parses the rest with parse and writes JSON or plain text to out. Failures travel as
 * two local types and library exceptions. UsageError leads to exit 2, while FileFailure and the
 * others lead to exit 1 with one line on err. Where possible that line names the file, found by
 * named_files and added by naming_a_file.
 */
#include "kel_command.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <system_error>

#include "kellib/cp1250.hpp"
#include "kellib/errors.hpp"
#include "kellib/file_helpers.hpp"
#include "kellib/iniconfig.hpp"
#include "kellib/json_lines.hpp"
#include "kellib/record_files.hpp"
#include "kellib/record_streams.hpp"
#include "kellib/signal_maps.hpp"
#include "kellib/value_helpers.hpp"

namespace kel_tool {

namespace {

using kel::Value;

constexpr const char* main_help = R"(usage: kel COMMAND ARGS...

Looks into the installation's files.

commands:
  ini dump FILE [--plain]             an INI file as one JSON object
  ini get FILE SECTION KEY [--plain]  one value, DEFAULT applying
  ini set FILE SECTION KEY VALUE      sets one value, rewriting the file in one step
  records cat FILE... [--since T] [--till T] [--progress]
                                      records as JSON lines, several files merged by time
  signals FILE                        the signal maps and silo-to-bin map of a base.ini

Every command answers --help. Exit status: 0 done, 1 a file rejected or a key missing,
2 a wrong command line.
)";

constexpr const char* ini_help = R"(usage: kel ini dump FILE [--plain]
       kel ini get FILE SECTION KEY [--plain]
       kel ini set FILE SECTION KEY VALUE

INI files of the installation (code page 1250, keys keep their case, "%" is plain text).

  dump   prints one JSON object: "DEFAULT" first when the file has default entries, then every
         section, each an object of its own entries (key to value text; the lines of a
         continued value joined by "\n"), sections and keys in file order.
  get    prints the value that counts for the section (its own, else DEFAULT's).
  set    stores the value and rewrites the whole file through the INI writer, replacing it in
         one step; the file and the section are created when missing. Comments are not kept.

  --plain   read as the settings reader does: UTF-8, keys folded to lower case, "%(key)s"
            references expanded and "%%" read as "%".
)";

constexpr const char* records_help = R"(usage: kel records cat FILE... [--since T] [--till T] [--progress]

Prints the records of recorded-signal files (.jsons, .jsons.xz, .msgpack, .msgpack.xz, told
apart by suffix) as JSON lines; several files are merged by their "t".

  --since T    leave out records before time T
  --till T     stop at the first record after time T
  --progress   a progress bar on standard error, from T of --since to T of --till (both needed)
)";

constexpr const char* signals_help = R"(usage: kel signals FILE

Prints one JSON object for the base.ini FILE: "base_to_ior" and "ior_to_base" (plant signal name
to process image name and back, in their order) and "silo_to_bin" (a list of
[material class, silo, bin] triples).
)";

// A wrong command line: exit status 2.
struct UsageError {
    // Printed after "kel: " on the error stream.
    std::string message;
};

// A parsed command line of one subcommand: positional arguments and options.
struct Parsed {
    // Non-option arguments in command-line order.
    std::vector<std::string> positional;
    // A map, so a repeated option keeps only its last value.
    std::map<std::string, std::string> options;  // name -> value ("" for a flag)
    bool help = false;
};

struct OptionSpec {
    const char* name;  // "--since"
    bool takes_value;
};

// Scans args from index first. A lone "-" or any argument not starting with '-' is positional, and
// after "--" all are. "--help" or "-h" sets help wherever it stands. "--name=value" splits at '='.
// A value-taking option without an inline value takes the next argument as is, so "--till
// --progress" sets --till to "--progress".
Parsed parse(const std::vector<std::string>& args, std::size_t first, std::initializer_list<OptionSpec> specs) {
    Parsed p;
    bool only_positional = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (only_positional || a.size() < 2 || a[0] != '-') {
            p.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            p.help = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        // The rfind call at 0 is a prefix test: only "--" arguments split at '='; "-x=1" keeps its
        // whole text as the name and is rejected as unknown.
        if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : specs)
            if (name == s.name) spec = &s;
        if (!spec) throw UsageError{"unknown option " + name};
        if (spec->takes_value && !inline_value) {
            if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
            value = args[++i];
        } else if (!spec->takes_value && inline_value) {
            throw UsageError{name + " takes no value"};
        }
        p.options[name] = value;
    }
    return p;
}

// The count must match exactly; what is the expected usage, shown in the message.
void expect_count(const Parsed& p, std::size_t n, const char* what) {
    if (p.positional.size() != n) throw UsageError{std::string("expected ") + what};
}

// A failure of a file: exit status 1 with one line naming the file.
struct FileFailure {
    std::string file;
    std::string message;
};

std::string one_line(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') {
            out += "; ";
            while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The error_code forms never throw; a directory is told apart from a missing path.
void require_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw FileFailure{path, std::filesystem::exists(path, ec) ? "not a regular file" : "No such file or directory"};
}

// plain selects the settings reader's way of reading described under --plain; otherwise the
// installation's own dialect is used.
kel::KelConfigParser read_ini(const std::string& path, bool plain) {
    require_file(path);
    return plain ? kel::KelConfigParser::plain(path) : kel::KelConfigParser(path);
}

// args[0] is "ini" and args[1] the subcommand. A bare "kel ini" is a usage error, while "kel ini
// --help" prints help and exits 0.
int ini_command(const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
        if (args.size() < 2) throw UsageError{"ini needs a command: dump, get or set"};
        out << ini_help;
        return 0;
    }
    const std::string& what = args[1];
    if (what == "dump") {
        Parsed p = parse(args, 2, {{"--plain", false}});
        // The comma expression prints the help, then returns 0.
        if (p.help) return out << ini_help, 0;
        expect_count(p, 1, "ini dump FILE [--plain]");
        kel::KelConfigParser ini = read_ini(p.positional[0], p.options.count("--plain") != 0);
        kel::Map doc;
        // Only a section's own entries are collected, so DEFAULT's values are not repeated inside
        // every section.
        auto section_map = [&](const std::string& name) {
            kel::Map m;
            for (auto& [k, v] : ini.own_items(name)) m.put(kel::Key(k), Value(v));
            return m;
        };
        kel::Map defaults = section_map("DEFAULT");
        // DEFAULT is added only when it has entries, and before any section.
        if (!defaults.empty()) doc.put(kel::Key("DEFAULT"), Value(std::move(defaults)));
        for (const auto& name : ini.sections()) doc.put(kel::Key(name), Value(section_map(name)));
        out << kel::to_json(Value(std::move(doc))) << kel::text_line_end;
        return 0;
    }
    if (what == "get") {
        Parsed p = parse(args, 2, {{"--plain", false}});
        if (p.help) return out << ini_help, 0;
        expect_count(p, 3, "ini get FILE SECTION KEY");
        kel::KelConfigParser ini = read_ini(p.positional[0], p.options.count("--plain") != 0);
        out << ini.get(p.positional[1], p.positional[2]) << kel::text_line_end;
        return 0;
    }
    if (what == "set") {
        Parsed p = parse(args, 2, {});
        if (p.help) return out << ini_help, 0;
        expect_count(p, 4, "ini set FILE SECTION KEY VALUE");
        const std::string& path = p.positional[0];
        const std::string& section = p.positional[1];
        // No require_file here: a missing file is allowed and gets created.
        kel::KelConfigParser ini(path);  // a missing file is an empty document
        // The section must exist before set is called on it.
        if (!ini.has_section(section)) ini.add_section(section);
        ini.set(section, p.positional[2], Value(p.positional[3]));
        // The whole text is converted before the file is touched: a character that code page 1250
        // lacks fails here and the file stays as it was.
        kel::replace_file_atomically(path, kel::utf8_to_cp1250(ini.to_string(), path));
        return 0;
    }
    throw UsageError{"unknown ini command " + what + " (dump, get or set)"};
}

// Returns none when the option is absent. It tries an integer first, then a float, so "12" stays
// an integer and "12.5" becomes a float; "abc" is a usage error.
Value time_option(const Parsed& p, const char* name) {
    auto it = p.options.find(name);
    if (it == p.options.end()) return Value();
    Value t = kel::try_int(Value(it->second));
    if (t.is_none()) t = kel::try_float(Value(it->second));
    if (t.is_none()) throw UsageError{std::string(name) + " needs a number, not " + it->second};
    return t;
}

// "\r[##########..........]  50%" on standard error, redrawn only when the figure changes.
class ProgressBar {
public:
    explicit ProgressBar(std::ostream& err) : err_(err) {}
    // p runs from 0 to 1. The filled part is p times 40, truncated, and the percentage is rounded.
    // Example: p = 0.5 draws 20 '#', 20 '.' and " 50%". Reaching 1 ends the line.
    void operator()(double p) {
        if (drawn_ && *drawn_ == p) return;  // the closing 1 after a drawn 1
        drawn_ = p;
        constexpr int width = 40;
        int filled = static_cast<int>(p * width);
        err_ << '\r' << '[' << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(width - filled), '.') << "] " << kel::format("%3d%%", static_cast<int>(p * 100 + 0.5));
        if (p >= 1.0) err_ << '\n';
        err_.flush();
    }

private:
    std::ostream& err_;
    std::optional<double> drawn_;
};

// args[1] must be "cat"; everything after it is files and options.
int records_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
        if (args.size() < 2) throw UsageError{"records needs a command: cat"};
        out << records_help;
        return 0;
    }
    if (args[1] != "cat") throw UsageError{"unknown records command " + args[1] + " (cat)"};
    Parsed p = parse(args, 2, {{"--since", true}, {"--till", true}, {"--progress", false}});
    if (p.help) return out << records_help, 0;
    if (p.positional.empty()) throw UsageError{"expected records cat FILE..."};
    Value since = time_option(p, "--since"), till = time_option(p, "--till");
    bool show_progress = p.options.count("--progress") != 0;
    // The bar spans from --since to --till, so it needs both.
    if (show_progress && (since.is_none() || till.is_none()))
        throw UsageError{"--progress needs --since and --till"};
    // An empty or reversed range leaves the bar nothing to measure.
    if (show_progress && !kel::value_less(since, till)) throw UsageError{"--since must lie before --till"};

    std::vector<kel::RecordStream> inputs;
    for (const auto& fn : p.positional) {
        try {
            // A kel::ValueError here counts as a wrong command line, exit 2; other failures reach
            // run and give exit 1.
            inputs.push_back(kel::read_records(fn));
        } catch (const kel::ValueError& e) {
            throw UsageError{e.what()};
        }
    }
    // A single file is passed on as it is; only several files are merged by "t".
    kel::RecordStream records = inputs.size() == 1 ? std::move(inputs[0]) : kel::merge_iterables_by_t(std::move(inputs));
    // Applied after merging; a missing bound is passed as none.
    records = kel::filter_since_till(std::move(records), since, till);
    if (show_progress)
        records = kel::progress(std::move(records), since.to_real(), till.to_real(), ProgressBar(err));
    // One buffer is reused for every record, and each record goes out in a single write.
    std::string line;
    for (Value& record : records) {
        line.clear();
        kel::append_json(line, record);
        line += kel::text_line_end;
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    return 0;
}

// Parsing starts at index 1 because the file follows "signals" directly.
int signals_command(const std::vector<std::string>& args, std::ostream& out) {
    Parsed p = parse(args, 1, {});
    if (p.help) return out << signals_help, 0;
    expect_count(p, 1, "signals FILE");
    const std::string& path = p.positional[0];
    require_file(path);
    kel::SignalMaps maps = kel::build_signal_maps(path);
    Value::Seq silos;
    // Each mapping entry becomes a three-element list: material, silo, bin.
    for (const auto& e : kel::load_silo_to_bin_mapping(path))
        silos.push_back(Value::seq({Value(e.material), Value(e.silo), Value(e.bin)}));
    kel::Map doc;
    doc.put(kel::Key("base_to_ior"), Value(std::move(maps.base_to_ior)));
    doc.put(kel::Key("ior_to_base"), Value(std::move(maps.ior_to_base)));
    doc.put(kel::Key("silo_to_bin"), Value(std::move(silos)));
    out << kel::to_json(Value(std::move(doc))) << kel::text_line_end;
    return 0;
}

// The files a command line names, for error lines whose message does not name its file.
std::vector<std::string> named_files(const std::vector<std::string>& args) {
    // The file starts at args[1] for signals and at args[2] for the rest. The values of --since
    // and --till are skipped along with them, and other "--" flags are skipped alone. Example:
    // "ini get a.ini S K" gives {"a.ini"}.
    std::vector<std::string> files;
    if (args.empty()) return files;
    std::size_t first = args[0] == "signals" ? 1 : 2;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            if (args[i] == "--since" || args[i] == "--till") ++i;
            continue;
        }
        files.push_back(args[i]);
        if (args[0] != "records") break;  // ini and signals name one file, then other arguments
    }
    return files;
}

// A message that already contains a named file is kept. Otherwise the file is put in front only
// when exactly one is named. Example: {"a.ini"} with "bad line" gives "a.ini: bad line".
std::string naming_a_file(std::string message, const std::vector<std::string>& files) {
    message = one_line(std::move(message));
    for (const auto& f : files)
        if (message.find(f) != std::string::npos) return message;
    return files.size() == 1 ? files[0] + ": " + message : message;
}

}  // namespace

// UsageError derives from no standard type, so it passes the inner handlers and reaches the outer
// one, exit 2. The inner handlers, most specific first, all turn other failures into one "kel:"
// line and exit 1.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        try {
            if (args.empty()) throw UsageError{"a command is needed (kel --help lists them)"};
            const std::string& cmd = args[0];
            if (cmd == "--help" || cmd == "-h" || cmd == "help") {
                out << main_help;
                return 0;
            }
            if (cmd == "ini") return ini_command(args, out);
            if (cmd == "records") return records_command(args, out, err);
            if (cmd == "signals") return signals_command(args, out);
            throw UsageError{"unknown command " + cmd + " (kel --help lists them)"};
        } catch (const FileFailure& f) {
            err << "kel: " << f.file << ": " << f.message << '\n';
            return 1;
        } catch (const std::system_error& e) {
            err << "kel: " << naming_a_file(e.what(), named_files(args)) << '\n';
            return 1;
        } catch (const kel::Error& e) {
            err << "kel: " << naming_a_file(e.what(), named_files(args)) << '\n';
            return 1;
        } catch (const std::exception& e) {
            err << "kel: " << naming_a_file(e.what(), named_files(args)) << '\n';
            return 1;
        }
    } catch (const UsageError& u) {
        // Flushing out first puts what it already holds ahead of the error line when both streams
        // share a terminal.
        out.flush();
        err << "kel: " << u.message << '\n';
        return 2;
    }
}

}  // namespace kel_tool
