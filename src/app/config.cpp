#include "app/config.hpp"

#include "kellib/errors.hpp"
#include "kellib/text_number.hpp"
#include "app/address.hpp"

namespace router {

kel::Map default_cfg() {
    return kel::Map{
        {"addr", "192.168.0.200"}, {"port", 2000},       {"counters_offset", 1}, {"device", kel::Value()},
        {"interval", 0.014},       {"persistent_mode", 0}, {"pretimeout", 0.05},   {"settings_ini_fn", kel::Value()},
        {"timeout", 1.0},          {"verify_checksum", 1},
    };
}

void apply_layer(kel::Map& cfg, const kel::Map& layer) {
    for (const auto& [k, v] : layer) cfg.put(k, v);
}

namespace {

std::int64_t whole_number(const std::string& s) {
    if (auto v = kel::parse_int(s)) return *v;
    throw kel::ValueError(kel::format("invalid literal for int() with base 10: '%s'", s.c_str()));
}

double real_number(const std::string& s) {
    if (auto v = kel::parse_real(s)) return *v;
    throw kel::ValueError(kel::format("could not convert string to float: '%s'", s.c_str()));
}

}  // namespace

void apply_options(kel::Map& cfg, const CommandLine& cl) {
    if (auto a = cl.arg("address")) {
        auto [host, port] = parse_addr(*a);
        if (host && !host->empty()) cfg.put("addr", *host);
        if (port && *port != 0) cfg.put("port", *port);
    }
    if (auto c = cl.arg("counters-offset")) cfg.put("counters_offset", whole_number(*c));
    if (auto d = cl.arg("device")) cfg.put("device", *d);
    if (auto i = cl.arg("interval")) cfg.put("interval", real_number(*i));
    if (cl.has("nochecksum")) cfg.put("verify_checksum", 0);
    if (cl.has("persistent")) cfg.put("persistent_mode", 1);
    if (auto t = cl.arg("timeout")) cfg.put("timeout", real_number(*t));
    if (auto s = cl.arg("settings-ini")) cfg.put("settings_ini_fn", *s);
}

}  // namespace router
