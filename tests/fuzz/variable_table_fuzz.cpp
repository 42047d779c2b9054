// Fuzz target for the process image stand-in's variable table reader: any bytes give a table whose
// lines are what the reader promises, or the reader's own error.
// Built by tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/variable_table_fuzz.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_target.hpp"
#include "variable_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        for (const auto& v : vazud::parse_table(in, "fuzz.table")) {
            if (v.name.empty() || v.name.size() > 256 || v.name.find('#') != std::string::npos) std::abort();
            (void)vazud::data_length(v.type);
        }
    } catch (const vazud::TableError&) {
    }
    return 0;
}
