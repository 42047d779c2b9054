#pragma once
// The lines of a text pulled from a ByteSource, one at a time, trimmed of white space at both
// ends, empty ones skipped. Memory holds one buffer (grown only for a line longer than it).
#include <cstddef>
#include <vector>

#include "kellib/byte_source.hpp"

namespace kel {

class LineReader {
public:
    // A line ends at a line feed, or also at a carriage return when `lone_cr_ends_line` (then a
    // carriage return and line feed together end one line). `room_after_line` bytes (at least
    // one) stay in the buffer after every line, for a parser that reads past a line's end.
    LineReader(ByteSource& source, bool lone_cr_ends_line, std::size_t room_after_line = 1,
               std::size_t buffer_size = 1 << 16);

    // The next non-empty trimmed line: its first byte and size. The line may be changed in place,
    // and the room after it is in the buffer, its first byte writable. False at the end of the
    // text.
    bool next(char*& data, std::size_t& size);
    // Number of the line last given, counting from 1 (empty lines counted).
    std::size_t line_number() const { return line_number_; }

private:
    // Moves the unread rest to the front and reads more; false when the source has ended.
    bool refill();

    ByteSource& source_;
    bool lone_cr_;
    std::size_t room_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    std::size_t line_number_ = 0;
};

}  // namespace kel
