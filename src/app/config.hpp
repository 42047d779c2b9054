#pragma once
// The configuration record: built-in defaults, then router.ini, then the command line; a layer
// replaces a value only where it supplies a usable one. Every key is one row of config_keys().
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/command_line.hpp"
#include "kellib/iniconfig.hpp"
#include "kellib/value.hpp"

namespace router {

// The configuration as the program uses it.
struct RouterConfig {
    std::string addr;
    std::int64_t port = 0;
    std::int64_t counters_offset = 0;
    std::optional<std::string> device;
    double interval = 0;
    std::int64_t persistent_mode = 0;
    double pretimeout = 0;
    std::optional<std::string> settings_ini_fn;
    double timeout = 0;
    std::int64_t verify_checksum = 0;
};

// One configuration key: its name in the record (and the configuration dump), its default, where
// router.ini and the command line supply it, and the field of RouterConfig it fills. A reader puts
// what its source supplies usably into a layer and leaves the rest out; the address fills two keys.
struct ConfigKey {
    using Field = std::variant<std::string RouterConfig::*, std::int64_t RouterConfig::*, double RouterConfig::*,
                               std::optional<std::string> RouterConfig::*>;
    using IniReader = void (*)(kel::Map& layer, const kel::KelConfigParser& ini, const char* key);
    using OptionReader = void (*)(kel::Map& layer, const std::string& argument);

    const char* name;         // "counters_offset"
    kel::Value initial;       // the built-in default
    const char* ini_key;      // in router.ini's section "General"; nullptr when the file has none
    IniReader from_ini;
    const char* option;       // long option name; nullptr when there is none
    bool flag;                // an option without argument: its presence is what it supplies
    OptionReader from_option;
    Field field;
};

// The ten keys, in the order the configuration dump lists them.
std::span<const ConfigKey> config_keys();

// The ten keys with their defaults, in the order the configuration dump lists them.
kel::Map default_cfg();

// Copies every key of a partial record (as router.ini gives it) into `cfg`.
void apply_layer(kel::Map& cfg, const kel::Map& layer);

// Applies the options given on the command line. A malformed address or a number that does not
// read as its kind throws kel::ValueError.
void apply_options(kel::Map& cfg, const CommandLine& cl);

// The keys that router.ini's document supplies usably; each key is taken on its own, a missing or
// unusable one is dropped silently.
kel::Map cfg_from_document(const kel::KelConfigParser& ini);

// The record in its typed form.
RouterConfig typed_config(const kel::Map& cfg);

}  // namespace router
