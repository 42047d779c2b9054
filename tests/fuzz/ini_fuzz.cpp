// Fuzz target for the INI reader (not built by default). Any byte string must either be refused
// with the library's own errors or give a document whose written form reads back to itself.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc tests/fuzz/ini_fuzz.cpp \
//       src/kellib/iniconfig.cpp src/kellib/cp1250.cpp src/kellib/file_helpers.cpp \
//       src/kellib/value.cpp src/kellib/symbol.cpp src/kellib/errors.cpp src/kellib/text_number.cpp \
//       -o ini_fuzz && ./ini_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kellib/cp1250.hpp"
#include "kellib/iniconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool plain : {false, true}) {
        kel::KelConfigParser ini = plain ? kel::KelConfigParser::plain() : kel::KelConfigParser();
        try {
            ini.read_string(plain ? bytes : kel::cp1250_to_utf8(bytes), "fuzz.ini");
        } catch (const kel::Error&) {
            continue;
        }
        const std::string written = ini.to_string();
        kel::KelConfigParser back = plain ? kel::KelConfigParser::plain() : kel::KelConfigParser();
        back.read_string(written, "written.ini");
        if (back.to_string() != written) std::abort();
        for (const auto& s : ini.sections()) {
            try {
                (void)ini.items(s);
            } catch (const kel::InterpolationError&) {
            }
        }
        if (!plain) (void)kel::utf8_to_cp1250(written);
    }
    return 0;
}
