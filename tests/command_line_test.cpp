/*
 * Checks how a list of command-line words becomes an action (run, help, version or wrong) with a
 * fault text and a name-to-argument option map, and how those options are laid over the
 * configuration. Help and version are answered ahead of most faults, but argument faults take
 * precedence over help. Configuration is built in a fixed order: defaults from default_cfg, then
 * an ini layer through apply_layer, then the parsed options through apply_options. An option
 * replaces a setting only when its argument is usable, and malformed numbers or addresses raise
 * ValueError.
 */
#include <gtest/gtest.h>

#include "kellib/errors.hpp"
#include "app/command_line.hpp"
#include "app/config.hpp"

using router::CommandLine;
using router::parse_command_line;
using Action = CommandLine::Action;

TEST(CommandLine, HelpTextIsTheFourteenLines) {
    std::string help = router::help_text;
    // 14 newlines, and the text must start with the name line, a blank line, the usage lines and
    // the options heading.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 14);
    EXPECT_EQ(help.rfind("router.\n\nUsage:\n  router [options]\n\nOptions:\n", 0), 0u);
    // The help text of every option line begins in the 35th column.
    std::size_t pos = help.find("  -a, --address");
    // Counting from the start of the option line, index 34 is the 35th column.
    EXPECT_EQ(help.substr(pos + 34, 4), "I.P.");
    EXPECT_NE(help.find("  --settings-ini <fn>             Path to settings.ini file.\n"), std::string::npos);
}

TEST(CommandLine, ActionsAndFaults) {
    struct Case {
        std::vector<std::string> words;
        Action action;
        std::string fault;
    };
    // Long options accept unambiguous prefixes such as "--pers" and report faults under the full
    // name, but help and version must be spelled in full. Repeated options and positional words
    // make the line wrong.
    const Case cases[] = {
        {{}, Action::Run, ""},
        {{"--help"}, Action::Help, ""},
        {{"-h"}, Action::Help, ""},
        {{"--version"}, Action::Version, ""},
        {{"--version", "--help"}, Action::Help, ""},          // help wins
        {{"--bogus", "--help"}, Action::Help, ""},            // answered despite other faults
        {{"stray", "--version"}, Action::Version, ""},
        {{"-ph"}, Action::Help, ""},                          // joined short options
        {{"--he"}, Action::Wrong, ""},                        // help must be spelled in full
        {{"--vers"}, Action::Wrong, ""},
        {{"--help", "-d"}, Action::Wrong, "-d requires argument"},  // a missing argument beats help
        {{"--device"}, Action::Wrong, "--device requires argument"},
        {{"--nochecksum=1", "--help"}, Action::Wrong, "--nochecksum must not have an argument"},
        {{"--pers=yes"}, Action::Wrong, "--persistent must not have an argument"},
        {{"--bogus"}, Action::Wrong, ""},
        {{"-x"}, Action::Wrong, ""},
        {{"word"}, Action::Wrong, ""},
        {{"-a", "127.0.0.1", "-a", "127.0.0.1"}, Action::Wrong, ""},  // the same option twice
        {{"-a", "127.0.0.1", "--addr=::"}, Action::Wrong, ""},
        {{"-p", "--persistent"}, Action::Wrong, ""},
        {{"--", "x"}, Action::Wrong, ""},
        {{"-d", "--help"}, Action::Run, ""},  // an option's argument is taken whatever it looks like
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        CommandLine cl = parse_command_line(c.words);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.fault, c.fault);
    }
}

TEST(CommandLine, ArgumentForms) {
    struct Case {
        std::vector<std::string> words;
        std::string option;
        std::string value;
    };
    // A short option that takes an argument ends a joined group: "-pa" sets the flag p, and a
    // takes the next word. Flags are stored with an empty argument.
    const Case cases[] = {
        {{"--t", "3"}, "timeout", "3"},
        {{"--timeout=2.5"}, "timeout", "2.5"},
        {{"-t2.5"}, "timeout", "2.5"},
        {{"-pa", "127.0.0.1:2001"}, "address", "127.0.0.1:2001"},
        {{"-pa", "127.0.0.1:2001"}, "persistent", ""},
        {{"--a", "::1"}, "address", "::1"},
        {{"--counters-o", "0"}, "counters-offset", "0"},
        {{"--s", "x.ini"}, "settings-ini", "x.ini"},
        {{"--n"}, "nochecksum", ""},
        {{"-dnif"}, "device", "nif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        CommandLine cl = parse_command_line(c.words);
        ASSERT_EQ(cl.action, Action::Run);
        ASSERT_TRUE(cl.has(c.option));
        EXPECT_EQ(cl.options.at(c.option), c.value);
    }
}

namespace {
// Later layers win: ini values replace defaults, and usable options replace both.
kel::Map layered(const std::vector<std::string>& words, const kel::Map& ini = {}) {
    kel::Map cfg = router::default_cfg();
    router::apply_layer(cfg, ini);
    router::apply_options(cfg, parse_command_line(words));
    return cfg;
}
}  // namespace

TEST(Config, DefaultsInTheirOrder) {
    // The repr fixes both the keys and their order; device and settings file default to None.
    EXPECT_EQ(kel::Value(router::default_cfg()).repr(),
              "{'addr': '192.168.0.200', 'port': 2000, 'counters_offset': 1, 'device': None, 'interval': 0.014, "
              "'persistent_mode': 0, 'pretimeout': 0.05, 'settings_ini_fn': None, 'timeout': 1.0, "
              "'verify_checksum': 1}");
}

TEST(Config, OptionsReplaceOnlyWhatTheySupplyUsably) {
    kel::Map ini{{"addr", "127.0.0.5"}, {"port", 2100}, {"timeout", 1.5}, {"device", "net"}};
    struct Case {
        std::vector<std::string> words;
        const char* key;
        kel::Value expected;
    };
    // An address is split into host and port: ":2001" changes only the port, port 0 leaves the
    // port as it was, and a bare host leaves the port unchanged.
    const Case cases[] = {
        {{"-a", ":2001"}, "port", 2001},           // a colon and a port changes only the port
        {{"-a", ":2001"}, "addr", "127.0.0.5"},
        {{"-a", "127.0.0.1:0"}, "port", 2100},     // port 0 keeps the port
        {{"-a", "127.0.0.1:0"}, "addr", "127.0.0.1"},
        {{"-a", "localhost"}, "port", 2100},
        {{"-c", "0"}, "counters_offset", 0},
        {{"--counters-offset="}, "counters_offset", 1},  // an empty argument counts as not given
        {{"-t", "2.5"}, "timeout", 2.5},
        {{}, "timeout", 1.5},
        {{"-i", "0.02"}, "interval", 0.02},
        {{"--nochecksum"}, "verify_checksum", 0},
        {{"-p"}, "persistent_mode", 1},
        {{"-d", "nif"}, "device", "nif"},
        {{"--settings-ini", "/tmp/s.ini"}, "settings_ini_fn", "/tmp/s.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0] + " " + c.key);
        kel::Map cfg = layered(c.words, ini);
        EXPECT_TRUE(cfg.at(c.key).same(c.expected)) << cfg.at(c.key).repr();
    }
}

TEST(Config, MalformedNumbersAndAddressesFail) {
    // These fail: a colon with no port, two colons outside a form the parser accepts, a port that
    // is not a number, a fractional counter offset, and an interval or timeout that is not a
    // number.
    const std::vector<std::vector<std::string>> cases = {
        {"-a", "127.0.0.1:"}, {"-a", "a:b:c"}, {"-a", "h:x"}, {"-c", "1.5"}, {"-i", "fast"}, {"-t", "1s"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[0] + " " + words[1]);
        EXPECT_THROW(layered(words), kel::ValueError);
    }
}
