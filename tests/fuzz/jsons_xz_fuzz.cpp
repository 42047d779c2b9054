// Fuzz target for the compressed JSON-lines reader (xz and LZMA-alone).
// Built by tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/jsons_xz_fuzz.
#include "record_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_records(kel::json_lines_records(fuzz_bytes(data, size, true), false));
    return 0;
}
