// The body shared by the record reader fuzz targets: any byte string must either be refused with
// the library's own errors or give records whose JSON-lines text reads back to the same text
// (unless a map holds the text key "1" and the number key 1: JSON writes both as "1").
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "fuzz_target.hpp"
#include "kellib/byte_source.hpp"
#include "kellib/json_lines.hpp"
#include "kellib/record_files.hpp"

// Whether no map in `v` holds two keys that JSON writes alike.
inline bool json_keys_distinct(const kel::Value& v) {
    if (v.is_seq()) {
        for (const auto& e : v.as_seq())
            if (!json_keys_distinct(e)) return false;
    } else if (v.is_map()) {
        std::set<std::string> names;
        for (const auto& [k, e] : v.as_map())
            if (!names.insert(k.is_int() ? std::to_string(k.as_int()) : k.as_text()).second || !json_keys_distinct(e))
                return false;
    }
    return true;
}

// Records checked per input: a small compressed input can unpack to millions of alike records,
// which would spend the run on the same paths; the stream is given up after these, as a reader
// stopping early does.
inline constexpr int records_checked = 64;

inline void check_records(kel::RecordStream records) {
    try {
        int n = 0;
        for (kel::Value& record : records) {
            if (++n > records_checked) break;
            std::string line;
            try {
                kel::append_json(line, record);
            } catch (const kel::TypeError&) {
                continue;  // a MessagePack byte string: JSON cannot carry it
            }
            // One parser for every check: its key cache would otherwise be built for each record.
            static kel::JsonParser parser;
            std::string copy = line;
            copy.resize(line.size() + kel::json_scan_room);
            if (json_keys_distinct(record) && kel::to_json(parser.parse_in_place(copy.data(), copy.size(), "fuzz")) != line)
                std::abort();
        }
    } catch (const kel::Error&) {
    }
}

inline constexpr std::uint64_t fuzz_xz_memory_limit = 1 << 20;

// Ends the decompressed bytes after `cap`: 4 KiB of input can unpack to tens of megabytes, and a
// run spent growing one endless line or array covers nothing new. To the reader it is a file cut
// short. The cap is above the readers' 64 KiB buffers, so a buffer still has to grow.
class CappedSource : public kel::ByteSource {
public:
    CappedSource(std::unique_ptr<kel::ByteSource> in, std::size_t cap) : in_(std::move(in)), left_(cap) {}
    std::size_t read(char* buf, std::size_t n) override {
        std::size_t got = in_->read(buf, std::min(n, left_));
        left_ -= got;
        return got;
    }
    const std::string& name() const override { return in_->name(); }

private:
    std::unique_ptr<kel::ByteSource> in_;
    std::size_t left_;
};
inline constexpr std::size_t fuzz_unpacked_cap = 128 << 10;

inline std::unique_ptr<kel::ByteSource> fuzz_bytes(const std::uint8_t* data, std::size_t size, bool xz) {
    auto bytes = kel::memory_source(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    // A small decoder limit: a header may ask for up to the limit, and liblzma clears what it is
    // given, so the product's 512 MiB would spend each run clearing memory. The seeds use small
    // dictionaries; headers asking for more take the same refusal path as with the full limit.
    if (!xz) return bytes;
    return std::make_unique<CappedSource>(kel::xz_source(std::move(bytes), fuzz_xz_memory_limit), fuzz_unpacked_cap);
}
