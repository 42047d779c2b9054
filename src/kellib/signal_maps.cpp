/*
 * Translates base.ini channel entries into process image names. build_signal_maps walks the four
 * signal sections in a fixed order and fills both directions of the name map.
 * load_silo_to_bin_mapping probes the O_ keys of BinaryOutput_Signals to collect one bin per
 * material and silo.
 */
#include "kellib/signal_maps.hpp"

#include <cstdlib>

#include "kellib/errors.hpp"
#include "kellib/iniconfig.hpp"
#include "kellib/text_number.hpp"

namespace kel {

namespace {

struct Family {
    const char* section;
    const char* prefix;
    int digits;
    bool analog_input;
};
constexpr Family families[] = {
    {"BinaryInput_Signals", "DI", 3, false},
    {"BinaryOutput_Signals", "DO", 3, false},
    {"AnalogInput_Signals", "AI", 2, true},
    {"AnalogOutput_Signals", "AO", 2, false},
};

// Either text marks an entry without a channel, and such entries are skipped, not rejected.
bool no_channel(const std::string& v) { return v == "x" || v == "255"; }

// A decimal integer with optional sign (blanks around it allowed, as int() allows them).
std::optional<unsigned long long> channel_of(const std::string& v) {
    auto n = parse_int(v);
    if (!n) return std::nullopt;
    auto magnitude = static_cast<unsigned long long>(*n);
    // Negation modulo 2^64 drops the sign. For "-7" the magnitude is 2^64 - 7, and 0 - magnitude
    // gives 7.
    return *n < 0 ? 0ull - magnitude : magnitude;
}

}  // namespace

SignalMaps build_signal_maps(const std::string& path) {
    SignalMaps maps;
    KelConfigParser ini(path);
    for (const Family& f : families) {
        if (!ini.has_section(f.section)) continue;
        for (const auto& [name, value] : ini.items(f.section)) {
            if (no_channel(value)) continue;
            auto channel = channel_of(value);
            if (!channel)
                throw ValueError(format("%s: [%s] %s: invalid channel number %s", path.c_str(), f.section,
                                        name.c_str(), Value(value).repr().c_str()));
            // The * field takes its width from digits: DI channel 7 becomes IORSH_DI_007, and AI
            // channel 5 becomes IORSH_AI_05.
            std::string ior = format("IORSH_%s_%0*llu", f.prefix, f.digits, *channel);
            if (f.analog_input) {
                // The _val pair is put before the plain pair, so it comes first in both maps.
                maps.base_to_ior.put(Key(name + "_val"), Value(ior + "_VAL"));
                maps.ior_to_base.put(Key(ior + "_VAL"), Value(name + "_val"));
            }
            maps.base_to_ior.put(Key(name), Value(ior));
            maps.ior_to_base.put(Key(ior), Value(name));
        }
    }
    return maps;
}

SiloToBinMap load_silo_to_bin_mapping(const std::string& path) {
    static const char* const classes[][2] = {
        {"Aggregate", "AGG"}, {"Cement", "CEM"}, {"Water", "WTR"}, {"Admixture", "ADM"}};
    KelConfigParser ini(path, "cp1250");
    const char* section = "BinaryOutput_Signals";
    if (!ini.has_section(section))
        throw MissingSectionError(format("%s: No section: '%s'", path.c_str(), section));
    SiloToBinMap out;
    for (const auto& [material, abbreviation] : classes) {
        for (int silo = 1; silo <= 9; ++silo) {
            for (int bin = 1; bin <= 9; ++bin) {
                auto v = ini.get(section, format("O_%s%dintoBin%d", abbreviation, silo, bin), std::nullopt);
                if (!v || no_channel(*v)) continue;
                // All bins of one silo are visited one after another in ascending order. So an
                // entry for this silo is always the last one, and each higher bin overwrites a
                // lower one.
                if (!out.empty() && out.back().material == material && out.back().silo == silo)
                    out.back().bin = bin;  // a later bin of the same silo replaces the earlier one
                else
                    out.push_back(SiloBin{material, silo, bin});
            }
        }
    }
    return out;
}

std::optional<int> bin_of(const SiloToBinMap& m, const std::string& material, int silo) {
    // This is a linear scan. Build order keeps each material and silo pair to one entry.
    for (const auto& e : m)
        if (e.material == material && e.silo == silo) return e.bin;
    return std::nullopt;
}

}  // namespace kel
