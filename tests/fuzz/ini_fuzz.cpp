// Fuzz target for the INI reader. Any byte string must either be refused with the library's own
// errors or give a document whose written form reads back to itself. Built by
// tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/ini_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_target.hpp"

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
