#pragma once
// The router's command line. Read before logging exists: nothing here logs or touches files.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace router {

// The fourteen lines printed for -h/--help, each ending in a line feed.
extern const char* const help_text;
// The two usage lines of a wrong command line.
extern const char* const usage_text;

struct CommandLine {
    enum class Action { Run, Help, Version, Wrong };
    Action action = Action::Run;
    // For a wrong command line: the line that names a missing or superfluous argument, else empty.
    std::string fault;
    // Given options by long name without dashes ("address", "nochecksum", ...); flags hold "".
    std::map<std::string, std::string> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    // An option's argument, or nothing when it was not given or given empty.
    std::optional<std::string> arg(const std::string& name) const;
};

// Reads the words after the program name.
CommandLine parse_command_line(const std::vector<std::string>& words);

}  // namespace router
