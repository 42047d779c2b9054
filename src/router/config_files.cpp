/*
 * Finds the router and settings ini files among the known locations and reads link settings and
 * analog scaling tables from them. cfg_from_ini gives only the keys it could read, so a caller's
 * defaults stay in force for the rest.
 */
#include "router/config_files.hpp"

#include <exception>

#include "kellib/constants.hpp"
#include "kellib/file_helpers.hpp"
#include "kellib/iniconfig.hpp"
#include "kellib/log.hpp"
#include "router/address.hpp"

namespace router {

std::optional<std::string> find_router_ini() { return kel::try_file(kel::ROUTER_INI_LOCATIONS()); }

std::optional<std::string> find_settings_ini() { return kel::try_file(kel::SETTINGS_INI_LOCATIONS()); }

kel::Map cfg_from_ini(const std::string& fn) {
    // The ini text is read as cp1250.
    const kel::KelConfigParser ini(fn, "cp1250");
    kel::Map cfg;
    // Each key on its own: whatever goes wrong while taking one drops that key alone.
    auto guarded = [](auto take) {
        try {
            take();
        } catch (const std::exception&) {
        }
    };
    guarded([&] {
        auto [host, port] = parse_addr(ini.get("General", "Address"));
        // An empty host or a port of 0 counts as not given and leaves the key out.
        if (host && !host->empty()) cfg.put("addr", *host);
        if (port && *port != 0) cfg.put("port", *port);
    });
    guarded([&] { cfg.put("counters_offset", ini.getint("General", "Counters_Offset")); });
    guarded([&] { cfg.put("device", ini.get("General", "Device")); });
    guarded([&] {
        std::int64_t ms = ini.getint("General", "Timeout");
        kel::log::warn("timeout {} read from ini file, converting from ms to s", ms);
        // The ini holds milliseconds: a Timeout of 1500 gives 1.5.
        cfg.put("timeout", static_cast<double>(ms) / 1000.0);
    });
    return cfg;
}

std::pair<kel::Map, kel::Map> get_coeffs_and_offs(const std::optional<std::string>& fn) {
    std::pair<kel::Map, kel::Map> out;
    // No file gives two empty maps.
    if (!fn) return out;
    const kel::KelConfigParser ini = kel::KelConfigParser::plain(*fn);
    auto& [coeffs, offsets] = out;
    for (int i = 0; i < 100; ++i) {
        try {
            // The coefficient goes in before the offset is read: a missing offset keeps the
            // coefficient, a missing coefficient skips both. Only a missing section or key is
            // passed over; any other failure propagates.
            coeffs.put(i, ini.getfloat("AnalogInput_Coefficients", "Coefficient" + std::to_string(i)));
            offsets.put(i, ini.getint("AnalogInput_Offsets", "Offset" + std::to_string(i)));
        } catch (const kel::MissingSectionError&) {
        } catch (const kel::MissingKeyError&) {
        }
    }
    return out;
}

}  // namespace router
