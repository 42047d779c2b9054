// Fuzz target for the compressed MessagePack reader (xz and LZMA-alone).
// Built by tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/msgpack_xz_fuzz.
#include "record_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_records(kel::msgpack_records(fuzz_bytes(data, size, true)));
    return 0;
}
