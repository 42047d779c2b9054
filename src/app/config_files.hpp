#pragma once
// The router's two INI files: router.ini (connection settings between the built-in defaults and
// the command line) and the installation's settings.ini (the calibration of the analog inputs).
#include <optional>
#include <string>
#include <utility>

#include "kellib/value.hpp"

namespace router {

// The first of <root>conf/router.ini, <root>router/router.ini and ./router.ini that is a regular
// file, or nothing.
std::optional<std::string> find_router_ini();

// The configuration keys that router.ini's section "General" supplies validly: "addr" and "port"
// from Address, "counters_offset" from Counters_Offset, "device" from Device and "timeout" (seconds,
// a real) from Timeout (milliseconds, logged at WARNING). Each key is taken on its own: a missing or
// unusable one is dropped silently. A file that the INI reader rejects as a whole throws.
kel::Map cfg_from_ini(const std::string& fn);

// The first entry of SETTINGS_INI_LOCATIONS that is a regular file, or nothing.
std::optional<std::string> find_settings_ini();

// The calibration of channels 0..99: (coefficients, offsets), keyed by integer channel, coefficient
// values doubles and offsets whole numbers. No path or a file that cannot be opened gives two empty
// maps. Per channel, a missing section or key ends that channel (no coefficient: no offset either).
// A coefficient that is no real number, an offset that is no whole number, a bad "%" or a file that
// the reader rejects throws.
std::pair<kel::Map, kel::Map> get_coeffs_and_offs(const std::optional<std::string>& fn);

}  // namespace router
