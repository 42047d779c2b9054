// Fuzz target for the JSON-lines reader.
// Built by tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/jsons_fuzz.
#include "record_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_records(kel::json_lines_records(fuzz_bytes(data, size, false), true));
    return 0;
}
