#pragma once
// Bytes read from a file in large pieces, plain or through xz decompression (liblzma). The
// record readers pull from these; a source holds one buffer, never the whole file.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

namespace kel {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to `n` bytes of `buf`; 0 only at the end of the data. Failures throw.
    virtual std::size_t read(char* buf, std::size_t n) = 0;
    // The file's path, for messages.
    virtual const std::string& name() const = 0;
};

// Opens `path` for reading; std::system_error naming the path when it cannot be opened.
std::unique_ptr<ByteSource> open_file_source(const std::string& path);

// Decompresses an xz file (several streams back to back are read as one) or a file of the older
// LZMA-alone container, told apart by the xz magic bytes. A file that ends inside its compressed
// data, or data that is not a compressed stream, throws RecordFormatError naming the path.
std::unique_ptr<ByteSource> open_xz_source(const std::string& path);
// Decoders may use this much memory; a header asking for more (a damaged or hostile file) is
// refused instead of allocated. The largest xz preset needs about 65 MiB.
inline constexpr std::uint64_t xz_memory_limit = 512ull << 20;
// The same over another source (a test's bytes, an already opened file), with the decoder's memory
// limited to `memory_limit` bytes.
std::unique_ptr<ByteSource> xz_source(std::unique_ptr<ByteSource> compressed,
                                      std::uint64_t memory_limit = xz_memory_limit);

// A source over bytes held in memory (tests and fuzzing).
std::unique_ptr<ByteSource> memory_source(std::string bytes, std::string name = "<memory>");

}  // namespace kel
