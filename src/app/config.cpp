/*
 * Keeps the configuration in one static table of ConfigKey rows, each giving a record key, its
 * default, its router.ini and option readers, and its RouterConfig field. default_cfg seeds a map
 * from the defaults. The caller then puts router.ini's layer and the command line over it, in that
 * order. typed_config reads each key back into its field.
 */
#include "app/config.hpp"

#include <exception>
#include <vector>

#include "app/address.hpp"
#include "kellib/errors.hpp"
#include "kellib/log.hpp"
#include "kellib/text_number.hpp"

namespace router {
namespace {

// Throws kel::ValueError quoting the text when kel::parse_int gives nothing; real_number does the
// same with kel::parse_real.
std::int64_t whole_number(const std::string& s) {
    if (auto v = kel::parse_int(s)) return *v;
    throw kel::ValueError(kel::format("invalid literal for int() with base 10: '%s'", s.c_str()));
}

double real_number(const std::string& s) {
    if (auto v = kel::parse_real(s)) return *v;
    throw kel::ValueError(kel::format("could not convert string to float: '%s'", s.c_str()));
}

// "<address[:port]>": an empty host or a port 0 supplies nothing.
void put_address(kel::Map& layer, const std::string& text) {
    auto [host, port] = parse_addr(text);
    if (host && !host->empty()) layer.put("addr", *host);
    if (port && *port != 0) layer.put("port", *port);
}

const char* const general = "General";

const std::vector<ConfigKey>& table() {
    // Built once on first use; this order fixes the order of default_cfg, and rows with no ini_key
    // or no option are skipped by that reader.
    static const std::vector<ConfigKey> keys = {
        {"addr", "192.168.0.200", "Address",
         [](kel::Map& l, const kel::KelConfigParser& ini, const char* k) { put_address(l, ini.get(general, k)); },
         "address", false, put_address, &RouterConfig::addr},
        {"port", 2000, nullptr, nullptr, nullptr, false, nullptr, &RouterConfig::port},  // from the address
        {"counters_offset", 1, "Counters_Offset",
         [](kel::Map& l, const kel::KelConfigParser& ini, const char* k) {
             // If getint throws, cfg_from_document drops this key alone.
             l.put("counters_offset", ini.getint(general, k));
         },
         "counters-offset", false, [](kel::Map& l, const std::string& a) { l.put("counters_offset", whole_number(a)); },
         &RouterConfig::counters_offset},
        {"device", kel::Value(), "Device",
         [](kel::Map& l, const kel::KelConfigParser& ini, const char* k) { l.put("device", ini.get(general, k)); },
         "device", false, [](kel::Map& l, const std::string& a) { l.put("device", a); }, &RouterConfig::device},
        {"interval", 0.014, nullptr, nullptr, "interval", false,
         [](kel::Map& l, const std::string& a) { l.put("interval", real_number(a)); }, &RouterConfig::interval},
        {"persistent_mode", 0, nullptr, nullptr, "persistent", true,
         [](kel::Map& l, const std::string&) { l.put("persistent_mode", 1); }, &RouterConfig::persistent_mode},
        {"pretimeout", 0.05, nullptr, nullptr, nullptr, false, nullptr, &RouterConfig::pretimeout},
        {"settings_ini_fn", kel::Value(), nullptr, nullptr, "settings-ini", false,
         [](kel::Map& l, const std::string& a) { l.put("settings_ini_fn", a); }, &RouterConfig::settings_ini_fn},
        // router.ini gives milliseconds, the command line seconds.
        {"timeout", 1.0, "Timeout",
         [](kel::Map& l, const kel::KelConfigParser& ini, const char* k) {
             // E.g. Timeout=250 gives 0.25 seconds.
             std::int64_t ms = ini.getint(general, k);
             kel::log::warn("timeout {} read from ini file, converting from ms to s", ms);
             l.put("timeout", static_cast<double>(ms) / 1000.0);
         },
         "timeout", false, [](kel::Map& l, const std::string& a) { l.put("timeout", real_number(a)); },
         &RouterConfig::timeout},
        {"verify_checksum", 1, nullptr, nullptr, "nochecksum", true,
         [](kel::Map& l, const std::string&) { l.put("verify_checksum", 0); }, &RouterConfig::verify_checksum},
    };
    return keys;
}

}  // namespace

std::span<const ConfigKey> config_keys() { return table(); }

kel::Map default_cfg() {
    kel::Map cfg;
    // Every row has a default, even the default-constructed kel::Value() of device and
    // settings_ini_fn, so later lookups with at() find each name.
    for (const auto& k : table()) cfg.append_new(k.name, k.initial);
    return cfg;
}

void apply_layer(kel::Map& cfg, const kel::Map& layer) {
    // A key in the layer replaces the value in cfg; keys the layer lacks keep theirs.
    for (const auto& [k, v] : layer) cfg.put(k, v);
}

void apply_options(kel::Map& cfg, const CommandLine& cl) {
    for (const auto& k : table()) {
        if (!k.option) continue;
        if (k.flag) {
            // Flags act on presence alone: --persistent sets persistent_mode to 1, and
            // --nochecksum sets verify_checksum to 0.
            if (cl.has(k.option)) k.from_option(cfg, "");
        } else if (auto a = cl.arg(k.option)) {
            k.from_option(cfg, *a);
        }
    }
}

kel::Map cfg_from_document(const kel::KelConfigParser& ini) {
    kel::Map layer;
    for (const auto& k : table()) {
        if (!k.ini_key) continue;
        // Each key on its own: whatever goes wrong while taking one drops that key alone.
        try {
            k.from_ini(layer, ini, k.ini_key);
        } catch (const std::exception&) {
        }
    }
    return layer;
}

RouterConfig typed_config(const kel::Map& cfg) {
    RouterConfig out;
    for (const auto& k : table()) {
        // at() needs every name to be present, which holds when cfg began as default_cfg.
        const kel::Value& v = cfg.at(k.name);
        std::visit(
            [&](auto member) {
                // The member pointer's type picks the conversion; an optional text stays empty
                // unless the value is text, as for settings_ini_fn left at its kel::Value()
                // default.
                auto& field = out.*member;
                using T = std::remove_reference_t<decltype(field)>;
                if constexpr (std::is_same_v<T, std::string>) field = v.as_text();
                else if constexpr (std::is_same_v<T, std::int64_t>) field = v.to_int();
                else if constexpr (std::is_same_v<T, double>) field = v.to_real();
                else field = v.is_text() ? std::optional<std::string>(v.as_text()) : std::nullopt;
            },
            k.field);
    }
    return out;
}

}  // namespace router
