/*
 * Locates router.ini and settings.ini through kel::try_file and reads them. router.ini is read
 * with cp1250 decoding into a configuration layer. settings.ini gives per-channel analog
 * coefficients and offsets for channels 0 to 99.
 */
#include "app/config_files.hpp"

#include "app/config.hpp"
#include "kellib/constants.hpp"
#include "kellib/file_helpers.hpp"
#include "kellib/iniconfig.hpp"

namespace router {

std::optional<std::string> find_router_ini() { return kel::try_file(kel::ROUTER_INI_LOCATIONS()); }

std::optional<std::string> find_settings_ini() { return kel::try_file(kel::SETTINGS_INI_LOCATIONS()); }

kel::Map cfg_from_ini(const std::string& fn) { return cfg_from_document(kel::KelConfigParser(fn, "cp1250")); }

std::pair<kel::Map, kel::Map> get_coeffs_and_offs(const std::optional<std::string>& fn) {
    std::pair<kel::Map, kel::Map> out;
    if (!fn) return out;
    const kel::KelConfigParser ini = kel::KelConfigParser::plain(*fn);
    auto& [coeffs, offsets] = out;
    for (int i = 0; i < 100; ++i) {
        try {
            coeffs.put(i, ini.getfloat("AnalogInput_Coefficients", "Coefficient" + std::to_string(i)));
            // The offset shares its coefficient's try, so a channel without a coefficient gets no
            // offset, while a missing offset leaves the coefficient already stored.
            offsets.put(i, ini.getint("AnalogInput_Offsets", "Offset" + std::to_string(i)));
        } catch (const kel::MissingSectionError&) {
        } catch (const kel::MissingKeyError&) {
        }
    }
    return out;
}

}  // namespace router
