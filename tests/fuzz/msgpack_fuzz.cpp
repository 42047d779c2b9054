// Fuzz target for the MessagePack reader.
// Built by tests/fuzz/CMakeLists.txt; its seed corpus is tests/fuzz/corpus/msgpack_fuzz.
#include "record_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_records(kel::msgpack_records(fuzz_bytes(data, size, false)));
    return 0;
}
