#pragma once
// The configuration record: built-in defaults, then router.ini, then the command line; a layer
// replaces a value only where it supplies a usable one.
#include "kellib/value.hpp"
#include "app/command_line.hpp"

namespace router {

// The ten keys with their defaults, in the order the configuration dump lists them.
kel::Map default_cfg();

// Copies every key of a partial record (as router.ini gives it) into `cfg`.
void apply_layer(kel::Map& cfg, const kel::Map& layer);

// Applies the options given on the command line. A malformed address or a number that does not
// read as its kind throws kel::ValueError.
void apply_options(kel::Map& cfg, const CommandLine& cl);

}  // namespace router
