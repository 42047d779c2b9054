// Fuzz target for the MessagePack reader (not built by default). Clang 14 cannot
// compile coroutines with its function sanitizer, hence -fno-sanitize=function.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize=function -Isrc \
//       tests/fuzz/msgpack_fuzz.cpp \
//       src/kellib/record_files.cpp src/kellib/byte_source.cpp src/kellib/line_reader.cpp \
//       src/kellib/msgpack_reader.cpp src/kellib/json_lines.cpp src/kellib/value.cpp src/kellib/symbol.cpp \
//       src/kellib/errors.cpp -llzma -o msgpack_fuzz && ./msgpack_fuzz -max_total_time=60
#include "record_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_records(kel::msgpack_records(fuzz_bytes(data, size, false)));
    return 0;
}
