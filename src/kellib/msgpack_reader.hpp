#pragma once
// MessagePack objects read back to back from a ByteSource by msgpack-cxx, each turned into a
// dynamic value: texts (checked as UTF-8) into texts, bin into byte strings, arrays into
// sequences, maps (text or integer keys) into maps. One object is held at a time.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kellib/byte_source.hpp"
#include "kellib/value.hpp"

namespace kel {

class MsgpackReader {
public:
    explicit MsgpackReader(ByteSource& source, std::size_t buffer_size = 1 << 16);
    ~MsgpackReader();
    MsgpackReader(const MsgpackReader&) = delete;
    MsgpackReader& operator=(const MsgpackReader&) = delete;

    // The next top-level object, or nothing at the end of the data. An object cut off by the end
    // of the data ends the stream quietly (a file still being written). Malformed data, a text
    // that is not UTF-8, an extension type, a map key that is neither text nor integer and
    // nesting deeper than max_msgpack_depth throw RecordFormatError naming the file and offset.
    std::optional<Value> next();

    static constexpr int max_msgpack_depth = 512;

private:
    class Visitor;
    bool refill();

    std::unique_ptr<Visitor> visitor_;

    ByteSource& source_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::size_t consumed_ = 0;  // bytes before buf_[0], for offsets in messages
    bool eof_ = false;
};

}  // namespace kel
