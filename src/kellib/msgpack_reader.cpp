/*
 * Reads MessagePack objects one after another by running msgpack-cxx's parse over a buffer with a
 * Visitor. The Visitor builds each Value on explicit stacks, with no recursion of its own. next
 * parses from begin_, and on success begin_ moves past the object. When the parse runs out of
 * bytes, refill slides the unread rest to the front (adding the dropped bytes to consumed_) and
 * reads more, and the object is parsed again from its start. A refusal by the visitor or a failed
 * parse becomes a RecordFormatError naming the source and the object's byte offset. The visitor is
 * reset before every attempt, so nothing from a half-built object survives a retry.
 */
#include "kellib/msgpack_reader.hpp"

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "kellib/errors.hpp"
#include "kellib/json_lines.hpp"
#include "kellib/utf8.hpp"

namespace kel {

// Builds one value from msgpack-cxx's parse events on an explicit stack.
class MsgpackReader::Visitor : public msgpack::null_visitor {
public:
    // Set by msgpack-cxx when the object goes on past the bytes given; next then reads more.
    bool insufficient = false;
    // Stays empty when msgpack-cxx rejected the bytes itself, and next then reports them as not
    // valid MessagePack.
    std::string refusal;  // why the visitor stopped the parse

    void reset() {
        values_.clear();
        frames_.clear();
        insufficient = false;
        refusal.clear();
    }
    // After a successful top-level parse, the finished object is the only value left, at the back.
    Value take() { return std::move(values_.back()); }

    bool visit_nil() { return push(Value()); }
    bool visit_boolean(bool v) { return push(Value(v)); }
    // Example: 2^63 is one above the int64 maximum, so it is kept as the real
    // 9223372036854775808.0.
    bool visit_positive_integer(std::uint64_t v) {
        // Beyond the signed 64-bit range a whole number becomes a real.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return push(Value(static_cast<double>(v)));
        return push(Value(static_cast<std::int64_t>(v)));
    }
    bool visit_negative_integer(std::int64_t v) { return push(Value(v)); }
    bool visit_float32(float v) { return push(Value(static_cast<double>(v))); }
    bool visit_float64(double v) { return push(Value(v)); }
    bool visit_str(const char* v, std::uint32_t size) {
        std::string_view s(v, size);
        if (!valid_utf8(s)) return refuse("text is not valid UTF-8");
        return push(Value(std::string(s)));
    }
    bool visit_bin(const char* v, std::uint32_t size) { return push(Value::bytes(std::string(v, size))); }
    bool visit_ext(const char*, std::uint32_t) { return refuse("extension types are not supported"); }
    bool start_array(std::uint32_t) { return enter(false); }
    // The array's elements are every value pushed since its start, from f.first to the end; they
    // are moved into one sequence, cut off, and replaced by it.
    bool end_array() {
        Frame f = frames_.back();
        frames_.pop_back();
        Value::Seq seq(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.first)),
                       std::make_move_iterator(values_.end()));
        values_.resize(f.first);
        return push(Value(std::move(seq)));
    }
    bool start_map(std::uint32_t) { return enter(true); }
    bool end_map_key() {
        const Value& k = values_.back();
        // Checked as each key ends, so a bad key stops the parse before its value is read.
        if (!k.is_text() && !k.is_int()) return refuse("map key " + k.describe() + " is neither text nor integer");
        return true;
    }
    bool end_map() {
        Frame f = frames_.back();
        frames_.pop_back();
        Map m;
        // Keys and values alternate from f.first; the i + 1 bound leaves out a key that has no
        // value after it.
        for (std::size_t i = f.first; i + 1 < values_.size(); i += 2) {
            const Value& k = values_[i];
            m.put(k.is_int() ? Key(k.as_int()) : Key(k.as_text()), std::move(values_[i + 1]));
        }
        values_.resize(f.first);
        return push(Value(std::move(m)));
    }
    // Only recorded here; parse then returns false and next decides whether to read more.
    void insufficient_bytes(std::size_t, std::size_t) { insufficient = true; }

private:
    struct Frame {
        std::size_t first;  // index in values_ of the container's first element
    };
    bool push(Value v) {
        values_.push_back(std::move(v));
        return true;
    }
    // frames_ holds one frame per open container, so with 512 open the next one is refused and 512
    // levels pass.
    bool enter(bool) {
        if (frames_.size() >= static_cast<std::size_t>(MsgpackReader::max_msgpack_depth))
            return refuse(format("nested deeper than %d levels", MsgpackReader::max_msgpack_depth));
        frames_.push_back(Frame{values_.size()});
        return true;
    }
    bool refuse(std::string why) {
        refusal = std::move(why);
        return false;
    }

    std::vector<Value> values_;
    std::vector<Frame> frames_;
};

MsgpackReader::MsgpackReader(ByteSource& source, std::size_t buffer_size)
    : visitor_(std::make_unique<Visitor>()), source_(source), buf_(buffer_size) {}
MsgpackReader::~MsgpackReader() = default;

bool MsgpackReader::refill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        consumed_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows only when the buffer is still full after the move, that is, when one unfinished object
    // spans all of it.
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // one object fills the whole buffer
    std::size_t got = source_.read(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) eof_ = true;
    end_ += got;
    return got != 0;
}

std::optional<Value> MsgpackReader::next() {
    Visitor& visitor = *visitor_;
    for (;;) {
        if (begin_ == end_ && !refill()) return std::nullopt;
        visitor.reset();
        std::size_t off = begin_;
        // buf_ is passed with end_ as its length, so the unused space after end_ is never parsed;
        // off moves past the object only on success.
        if (msgpack::parse(buf_.data(), end_, off, visitor)) {
            begin_ = off;
            return visitor.take();
        }
        // A refusal wins even when bytes also ran out, so a bad key or deep nesting is reported
        // rather than waited on.
        if (visitor.insufficient && visitor.refusal.empty()) {
            // The object goes on in data not read yet: read more and parse it again from its start.
            if (refill()) continue;
            // The partial bytes stay unread, so each later call finds the source ended and returns
            // nothing again.
            return std::nullopt;  // cut off by the end of the data
        }
        std::string why = visitor.refusal.empty() ? "not valid MessagePack" : visitor.refusal;
        // consumed_ + begin_ is the offset, in the whole source, of the failing object's first
        // byte.
        throw RecordFormatError(
            format("%s, byte %zu: %s", source_.name().c_str(), consumed_ + begin_, why.c_str()));
    }
}

}  // namespace kel
