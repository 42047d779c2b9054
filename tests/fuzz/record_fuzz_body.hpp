// The body shared by the record reader fuzz targets: any byte string must either be refused with
// the library's own errors or give records whose JSON-lines text reads back to the same text
// (unless a map holds the text key "1" and the number key 1: JSON writes both as "1").
#pragma once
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

inline void check_records(kel::RecordStream records) {
    try {
        for (kel::Value& record : records) {
            std::string line;
            try {
                kel::append_json(line, record);
            } catch (const kel::TypeError&) {
                continue;  // a MessagePack byte string: JSON cannot carry it
            }
            if (json_keys_distinct(record) && kel::to_json(kel::parse_json(line)) != line) std::abort();
        }
    } catch (const kel::Error&) {
    }
}

inline std::unique_ptr<kel::ByteSource> fuzz_bytes(const std::uint8_t* data, std::size_t size, bool xz) {
    auto bytes = kel::memory_source(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    return xz ? kel::xz_source(std::move(bytes)) : std::move(bytes);
}
