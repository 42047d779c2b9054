// Fuzz target for the web service's routing: the first byte picks the method, the rest is a
// request target as a client may send it (any bytes). Whatever comes, routing gives a reply and
// at most one command, the reply texts are whole, and the log records stay one line each but for
// a failure's description.
// Not part of the normal build. Build and run with clang's libFuzzer, for example:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc tests/fuzz/route_fuzz.cpp \
//     src/web/routes.cpp src/web/json_view.cpp src/web/json_text.cpp src/web/override_literal.cpp \
//     src/web/url_text.cpp src/web/utf8.cpp src/web/log_text.cpp src/router/messages.cpp \
//     src/kellib/*.cpp -lspdlog -lfmt -ldl -o route_fuzz
//   ./route_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kel::Value stru = [] {
        kel::Map router{{"device", "nif"}, {"sockaddr", kel::Value::seq({"127.0.0.1", 2000})},
                        {"analog_coeffs", kel::Map{{kel::Key(3), 0.5}}}, {"overrides", kel::Map{{"IORSH_DO_001", nullptr}}}};
        return kel::Value(kel::Map{{"router", kel::Value(router)}});
    }();
    if (size == 0) return 0;
    static constexpr std::string_view methods[] = {"GET", "HEAD", "OPTIONS", "POST"};
    std::string_view method = methods[data[0] % 4];
    std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
    web::RouteResult r = web::route(method, target, stru);
    if (r.reply.status != 200 && r.reply.status != 404 && r.reply.status != 405 && r.reply.status != 500) std::abort();
    for (const auto& l : r.log) {
        auto first_line = l.text.substr(0, l.text.find('\n'));
        for (unsigned char c : first_line)
            if (c < 0x20 || c == 0x7f) std::abort();
        if (l.level != web::LogRecord::Level::Error && l.text.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
