/*
 * Splits the bytes of a ByteSource into trimmed, non-empty lines held in one growable buffer. next
 * scans the unread span from begin_ to end_ for the line's end, and calls refill whenever that end
 * may lie in bytes not read yet. refill slides the unread rest to the front, doubles the buffer
 * when the rest leaves no space, and reads only up to room_ bytes short of the buffer's end. The
 * pointers next hands out point into buf_, so a later refill can move or reallocate the bytes
 * under them.
 */
#include "kellib/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace kel {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The room is raised to at least one byte, and the buffer gets buffer_size bytes plus that room,
// so buffer_size bytes of data fit before it.
LineReader::LineReader(ByteSource& source, bool lone_cr_ends_line, std::size_t room_after_line,
                       std::size_t buffer_size)
    : source_(source), lone_cr_(lone_cr_ends_line), room_(std::max<std::size_t>(room_after_line, 1)),
      buf_(buffer_size + room_) {}

bool LineReader::refill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Without doubling, the read below would ask for zero bytes and wrongly set eof_. Example:
    // size 65537 with room 1 and end_ 65536 after the move gives 65537 >= 65537, so the buffer
    // grows to 131074 and the read gets 65537 bytes of space.
    if (end_ + room_ >= buf_.size()) buf_.resize(buf_.size() * 2);  // one line fills the whole buffer
    // The room always stays free after the data, so even the last line can be ended in place.
    std::size_t got = source_.read(buf_.data() + end_, buf_.size() - room_ - end_);
    // A read of zero bytes is taken as the end of the source; from then on refill returns false at
    // once.
    if (got == 0) eof_ = true;
    end_ += got;
    return got != 0;
}

bool LineReader::next(char*& data, std::size_t& size) {
    for (;;) {
        char* base = buf_.data();
        std::size_t avail = end_ - begin_;
        const char* nl = static_cast<const char*>(std::memchr(base + begin_, '\n', avail));
        std::size_t stop = nl ? static_cast<std::size_t>(nl - base) : end_;
        std::size_t terminator = nl ? 1 : 0;
        if (lone_cr_) {
            // The carriage return is sought only before the line feed, so an earlier one ends the
            // line there.
            if (const char* cr = static_cast<const char*>(std::memchr(base + begin_, '\r', stop - begin_))) {
                stop = static_cast<std::size_t>(cr - base);
                // A CR as the last byte read could be half of a CR+LF pair; reading more first
                // decides between a two-byte and a one-byte terminator.
                if (stop + 1 == end_ && !eof_) {  // a line feed may follow in the next piece
                    refill();
                    continue;
                }
                terminator = stop + 1 < end_ && base[stop + 1] == '\n' ? 2 : 1;
            }
        }
        // No terminator yet: read more and rescan, since after refill the line starts at index 0.
        if (terminator == 0 && !eof_) {
            refill();
            continue;
        }
        // At the end of the source, bytes with no terminator still make a last line; false comes
        // only once nothing is left.
        if (terminator == 0 && begin_ == end_) return false;
        std::size_t first = begin_, last = stop;
        begin_ = stop + terminator;
        // Counted before trimming, so a skipped blank line still advances the number.
        ++line_number_;
        while (first < last && is_blank(base[first])) ++first;
        while (last > first && is_blank(base[last - 1])) --last;
        if (first == last) continue;
        data = base + first;
        size = last - first;
        return true;
    }
}

}  // namespace kel
