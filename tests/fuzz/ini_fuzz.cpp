// Fuzz target for the INI reader in both dialects: the installation's files in code page 1250, and
// the plain reader over the same bytes taken as UTF-8 and as code page 1250. Any byte string must
// either be refused with the library's own errors or give a document whose written form reads back
// to itself. Built by
// tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/ini_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_target.hpp"

#include "kellib/cp1250.hpp"
#include "kellib/iniconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    bool decodable = true;
    try {
        decoded = kel::cp1250_to_utf8(bytes);
    } catch (const kel::Error&) {
        decodable = false;  // bytes that code page 1250 leaves undefined
    }
    struct Reading {
        bool plain;
        const std::string& text;
    };
    for (const Reading& r : {Reading{false, decoded}, Reading{true, bytes}, Reading{true, decoded}}) {
        const bool plain = r.plain;
        if (&r.text == &decoded && !decodable) continue;
        kel::KelConfigParser ini = plain ? kel::KelConfigParser::plain() : kel::KelConfigParser();
        try {
            ini.read_string(r.text, "fuzz.ini");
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
