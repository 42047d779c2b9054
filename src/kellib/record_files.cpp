/*
 * Gives record files as lazy coroutine streams. A wrapper picks a plain or xz byte source and
 * opens it inside the coroutine body, so nothing is opened until the first record is pulled.
 * save_to_jsons mirrors passing records into a temporary file that replaces the target only after
 * the input ends.
 */
#include "kellib/record_files.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kellib/byte_source.hpp"
#include "kellib/errors.hpp"
#include "kellib/json_lines.hpp"
#include "kellib/line_reader.hpp"
#include "kellib/msgpack_reader.hpp"

namespace kel {

namespace {

// The file name is taken by value because a coroutine keeps its parameters in its frame, and
// open(fn) runs only when the stream is first resumed.
RecordStream json_lines_of(std::unique_ptr<ByteSource> (*open)(const std::string&), std::string fn,
                           bool lone_cr_ends_line) {
    for (Value& record : json_lines_records(open(fn), lone_cr_ends_line)) co_yield std::move(record);
}

RecordStream msgpacks_of(std::unique_ptr<ByteSource> (*open)(const std::string&), std::string fn) {
    for (Value& record : msgpack_records(open(fn))) co_yield std::move(record);
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_for_writing(const std::string& fn, const char* mode) {
    File f(std::fopen(fn.c_str(), mode));
    if (!f) throw std::system_error(errno, std::generic_category(), fn);
    return f;
}

void write_all(std::FILE* f, const std::string& bytes, const std::string& fn) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::system_error(errno, std::generic_category(), fn);
}

// The file is released before fclose so the deleter does not close it a second time, and fclose's
// result, which reports a failed final flush, can be checked.
void close_checked(File f, const std::string& fn) {
    if (std::fclose(f.release()) != 0) throw std::system_error(errno, std::generic_category(), fn);
}

}  // namespace

RecordStream json_lines_records(std::unique_ptr<ByteSource> source, bool lone_cr_ends_line) {
    LineReader lines(*source, lone_cr_ends_line, json_scan_room);
    JsonParser parser;
    char* text;
    std::size_t size;
    while (lines.next(text, size)) co_yield parser.parse_in_place(text, size, source->name(), lines.line_number());
}

RecordStream msgpack_records(std::unique_ptr<ByteSource> source) {
    MsgpackReader reader(*source);
    while (auto record = reader.next()) co_yield std::move(*record);
}

RecordStream read_jsons(std::string fn) { return json_lines_of(open_file_source, std::move(fn), true); }
RecordStream read_jsons_xz(std::string fn) { return json_lines_of(open_xz_source, std::move(fn), false); }
RecordStream read_msgpacks(std::string fn) { return msgpacks_of(open_file_source, std::move(fn)); }
RecordStream read_msgpacks_xz(std::string fn) { return msgpacks_of(open_xz_source, std::move(fn)); }

// This is not a coroutine, so an unknown suffix throws here at once. A name like x.jsons.xz does
// not end with .jsons, so the checks never overlap.
RecordStream read_records(const std::string& fn) {
    if (ends_with(fn, ".jsons")) return read_jsons(fn);
    if (ends_with(fn, ".jsons.xz")) return read_jsons_xz(fn);
    if (ends_with(fn, ".msgpack")) return read_msgpacks(fn);
    if (ends_with(fn, ".msgpack.xz")) return read_msgpacks_xz(fn);
    throw ValueError(fn + ": not a record file (.jsons, .jsons.xz, .msgpack or .msgpack.xz)");
}

RecordStream save_to_jsons(std::string fn, RecordStream ds) {
    // The input is moved to a local so it is destroyed, and its file closed, as soon as this
    // coroutine ends.
    RecordStream in = std::move(ds);
    const std::string tmp = fn + "_";
    std::filesystem::remove(tmp);
    File out = open_for_writing(tmp, "wb");
    std::string line;
    for (Value& record : in) {
        line.clear();
        append_json(line, record);
        line += text_line_end;
        write_all(out.get(), line, tmp);
        // The line is written before the record is yielded, so every record a consumer has seen is
        // already in the temporary file.
        co_yield std::move(record);
    }
    // Closing is checked before the rename so a failed flush raises instead of replacing fn with a
    // short file.
    close_checked(std::move(out), tmp);
    std::filesystem::rename(tmp, fn);
}

void append_to_jsons(const std::string& fn, const Value& d) {
    // The record is serialised before the file is opened, so a record that JSON cannot carry fails
    // without touching the file.
    std::string line = to_json(d);
    line += text_line_end;
    File out = open_for_writing(fn, "ab");
    write_all(out.get(), line, fn);
    close_checked(std::move(out), fn);
}

}  // namespace kel
