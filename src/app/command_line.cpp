/*
 * Turns the words after the program name into a CommandLine by matching them against a fixed table
 * of eight options. Long names may be shortened to a unique prefix and take an argument after '='
 * or as the next word. Short letters may be bundled, and a letter that takes an argument ends the
 * bundle. Help outranks version, which outranks a wrong line, but a missing or forbidden argument
 * returns at once.
 */
#include "app/command_line.hpp"

#include <array>

namespace router {

const char* const help_text =
    "router.\n"
    "\n"
    "Usage:\n"
    "  router [options]\n"
    "\n"
    "Options:\n"
    "  -a, --address <address[:port]>  I.P. address (and optional port) to connect to.\n"
    "  -c, --counters-offset <n>       Offset of the board with counters.\n"
    "  -d, --device <dev>              Device type (nif/nut/...)\n"
    "  -i, --interval <n>              Sleep interval.\n"
    "  --nochecksum                    Disable packet checksum checks.\n"
    "  -p, --persistent                Don't exit on connection failure.\n"
    "  -t, --timeout <n>               Connection failure timeout.\n"
    "  --settings-ini <fn>             Path to settings.ini file.\n";

const char* const usage_text =
    "Usage:\n"
    "  router [options]\n";

namespace {

// One row of the option table; takes_argument decides whether the text after '=', the rest of the
// word after the letter, or the next word is consumed.
struct OptionSpec {
    char short_name;  // 0 when there is none
    const char* long_name;
    bool takes_argument;
};

constexpr std::array<OptionSpec, 8> option_table{{
    {'a', "address", true},
    {'c', "counters-offset", true},
    {'d', "device", true},
    {'i', "interval", true},
    {0, "nochecksum", false},
    {'p', "persistent", false},
    {'t', "timeout", true},
    {0, "settings-ini", true},
}};

// A long name given with its two dashes matches an option exactly or as the beginning of exactly
// one name; no two names share their first letter, so one letter is enough.
const OptionSpec* find_long(const std::string& name) {
    const OptionSpec* found = nullptr;
    int matches = 0;
    for (const auto& o : option_table) {
        std::string full = o.long_name;
        if (full == name) return &o;
        if (!name.empty() && full.compare(0, name.size(), name) == 0) {
            found = &o;
            ++matches;
        }
    }
    // No prefix match, or more than one, gives nullptr; e.g. "--per" finds persistent, while an
    // empty name, as in "--=x", matches nothing.
    return matches == 1 ? found : nullptr;
}

const OptionSpec* find_short(char c) {
    for (const auto& o : option_table)
        if (o.short_name == c) return &o;
    return nullptr;
}

}  // namespace

// Flags store an empty string, so arg gives nothing for them too; has() is the test to use for
// flags.
std::optional<std::string> CommandLine::arg(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

CommandLine parse_command_line(const std::vector<std::string>& words) {
    CommandLine cl;
    bool help = false, version = false, wrong = false;
    // Keeps the first value; a repeated option marks the line wrong, but reading goes on.
    auto record = [&](const OptionSpec& o, std::string value) {
        if (!cl.options.emplace(o.long_name, std::move(value)).second) wrong = true;  // given twice
    };
    // A missing or superfluous argument ends the reading at once: it is reported even before help.
    auto fatal = [&](std::string line) {
        // A fresh record drops the options read so far and any help or version already seen.
        CommandLine out;
        out.action = CommandLine::Action::Wrong;
        out.fault = std::move(line);
        return out;
    };

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            // Everything after it would be positional words, which the program takes none of.
            if (i + 1 < words.size()) wrong = true;
            break;
        }
        if (w.rfind("--", 0) == 0) {
            auto eq = w.find('=');
            // For "--timeout=5" the '=' is at index 9, so the name is the 7 characters "timeout"
            // starting at index 2.
            std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionSpec* o = find_long(name);
            if (!o) {
                // --help and --version are recognised only in full and without '='; "--he" counts
                // as wrong.
                if (eq == std::string::npos && name == "help") help = true;
                else if (eq == std::string::npos && name == "version") version = true;
                else wrong = true;
                continue;
            }
            if (!o->takes_argument) {
                if (eq != std::string::npos) return fatal(std::string("--") + o->long_name + " must not have an argument");
                record(*o, "");
            } else if (eq != std::string::npos) {
                record(*o, w.substr(eq + 1));
            } else {
                // A following "--" is not taken as the argument; instead the option is reported as
                // lacking one.
                if (i + 1 >= words.size() || words[i + 1] == "--")
                    return fatal(std::string("--") + o->long_name + " requires argument");
                record(*o, words[++i]);
            }
            continue;
        }
        if (w.size() > 1 && w[0] == '-') {
            for (std::size_t j = 1; j < w.size(); ++j) {
                char c = w[j];
                const OptionSpec* o = find_short(c);
                if (!o) {
                    // -h counts only as a letter here; an unknown letter marks the line wrong, and
                    // the rest of the bundle is still read.
                    if (c == 'h') help = true;
                    else wrong = true;
                    continue;
                }
                if (!o->takes_argument) {
                    record(*o, "");
                    continue;
                }
                // In "-pi0.5", p is a flag and i takes "0.5", the rest of the word.
                if (j + 1 < w.size()) {
                    record(*o, w.substr(j + 1));
                } else {
                    if (i + 1 >= words.size() || words[i + 1] == "--")
                        return fatal(std::string("-") + c + " requires argument");
                    record(*o, words[++i]);
                }
                break;
            }
            continue;
        }
        wrong = true;  // a stray word
    }

    // E.g. "-h --bogus" gives Help even though "--bogus" marked the line wrong.
    if (help) cl.action = CommandLine::Action::Help;
    else if (version) cl.action = CommandLine::Action::Version;
    else if (wrong) cl.action = CommandLine::Action::Wrong;
    return cl;
}

}  // namespace router
