// Fuzz target for the web service's routing. The first byte picks the method (bits 0-1) and what
// the rest is (bits 2-3): a whole request target as a client may send it, the query of an api2
// request, the value of an override, or one segment that is retyped. Whatever comes, routing gives
// a reply and at most one command, the reply texts are whole, and the log records stay one line
// each but for a failure's description. Built by tests/fuzz/CMakeLists.txt; its seed corpus is
// tests/fuzz/corpus/route_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "web/json_view.hpp"
#include "web/override_literal.hpp"
#include "web/routes.hpp"
#include "web/url_text.hpp"

namespace {

void check_route(std::string_view method, std::string_view target, const kel::Value& stru) {
    web::RouteResult r = web::route(method, target, stru);
    if (r.reply.status != 200 && r.reply.status != 404 && r.reply.status != 405 && r.reply.status != 500) std::abort();
    for (const auto& l : r.log) {
        auto first_line = l.text.substr(0, l.text.find('\n'));
        for (unsigned char c : first_line)
            if (c < 0x20 || c == 0x7f) std::abort();
        if (l.level != web::LogRecord::Level::Error && l.text.find('\n') != std::string::npos) std::abort();
    }
}

// A literal is one plain value, never a text or a container.
void check_literal(std::string_view text) {
    auto v = web::read_override_literal(text);
    if (v && !(v->is_none() || v->is_bool() || v->is_int() || v->is_real())) std::abort();
}

// A segment retypes to a number or stays the text it was.
void check_retype(std::string_view segment) {
    kel::Value v = web::try_retype(segment);
    if (v.is_text() ? v.as_text() != segment : !(v.is_int() || v.is_real())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kel::Value stru = [] {
        kel::Map router{{"device", "nif"}, {"sockaddr", kel::Value::seq({"127.0.0.1", 2000})},
                        {"analog_coeffs", kel::Map{{kel::Key(3), 0.5}}}, {"overrides", kel::Map{{"IORSH_DO_001", nullptr}}}};
        return kel::Value(kel::Map{{"router", kel::Value(router)}});
    }();
    if (size == 0) return 0;
    static constexpr std::string_view methods[] = {"GET", "HEAD", "OPTIONS", "POST"};
    const std::string_view method = methods[data[0] & 3U];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch ((data[0] >> 2) & 3U) {
    case 0: check_route(method, rest, stru); break;
    case 1: {
        const std::string target = "/api2/router/device?" + std::string(rest);
        check_route(method, target, stru);
        (void)web::query_argument(target, "msg");
        break;
    }
    case 2:
        check_literal(rest);
        check_route(method, "/router/override/IORSH_DO_001/" + std::string(rest), stru);
        break;
    case 3:
        check_retype(rest);
        check_route(method, "/api3/msg/router/" + std::string(rest), stru);
        break;
    }
    return 0;
}
