/*
 * Tests reading and writing of record files in JSON lines and MessagePack, plain or compressed as
 * xz or legacy lzma, through kel's lazily running RecordStream. Helpers write raw bytes, compress
 * with liblzma and drain a stream into a vector, so any error a stream raises surfaces while it is
 * drained. Each test in the fixture works in its own temporary directory. The tests check line
 * splitting, errors that name the file and line, when a file is opened and closed, and that saving
 * replaces its target only after the whole stream has passed.
 */
#include <gtest/gtest.h>
#include <lzma.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "kellib/byte_source.hpp"
#include "kellib/json_lines.hpp"
#include "kellib/record_files.hpp"
#include "test_support.hpp"

using kel::Map;
using kel::Value;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR bytes as written, and the temporary stream is flushed and closed at the end
// of the statement, so the file is complete before the next line reads it.
void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The bytes of a literal, zero bytes inside it included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    // N counts the literal's terminating zero, so N - 1 drops only that: bytes("\x00\x01") has N =
    // 3 and gives two bytes, where building from a plain char pointer would stop at the first zero
    // and give an empty string.
    return std::string(literal, N - 1);
}

std::string xz_compress(const std::string& data) {
    // lzma_stream_buffer_bound sizes the buffer so the one-call encoder cannot run out of room;
    // pos then holds the bytes written, and the resize trims to it.
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    // Preset 6 with a CRC64 check, written in the xz container format.
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// Builds the legacy .lzma (alone) format, which the readers must also accept behind a .xz name.
std::string lzma_alone_compress(const std::string& data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    // If the output outgrew this buffer, LZMA_FINISH would not reach LZMA_STREAM_END and the
    // expectation below would report it.
    std::string out(data.size() + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // Whatever output room is left unused is subtracted to get the compressed length.
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

// Runs the stream to its end, copying each record out.
std::vector<Value> all(kel::RecordStream s) {
    std::vector<Value> out;
    for (Value& v : s) out.push_back(v);
    return out;
}

// Dereferences find without a check, so every record given here must have a "t".
std::vector<Value> times(const std::vector<Value>& records) {
    std::vector<Value> out;
    for (const auto& r : records) out.push_back(*r.as_map().find("t"));
    return out;
}

// Yields the records in order; an empty vector gives a stream with no records.
kel::RecordStream from_values(std::vector<Value> records) {
    for (Value& r : records) co_yield std::move(r);
}

// Gives one record, then one that JSON cannot carry.
kel::RecordStream one_then_bytes() {
    // (GCC 12 cannot take a braced list inside a co_yield expression, hence the locals.)
    Value first(Map{{"t", 1}}), raw(Map{{"raw", Value::bytes("x")}});
    co_yield first;
    co_yield raw;
}

std::string read_text(const fs::path& p) { return testing_support::read_file(p); }

// MessagePack of {"t": 1, "s": "é"} and of {"b": bin "\x00\x01", "l": [1, -1, 1.5]}.
const std::string msgpack_records =
    bytes("\x82\xa1t\x01\xa1s\xa2\xc3\xa9") +
    bytes("\x82\xa1" "b\xc4\x02\x00\x01\xa1l\x93\x01\xff\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00");

}  // namespace

class RecordFiles : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    fs::path at(const char* name) const { return dir.path() / name; }
};

TEST_F(RecordFiles, JsonLinesReadAcrossLineEndsBlankLinesAndSpaces) {
    // Mixes CRLF, a blank line, a line of only spaces and tabs, a lone CR and trailing spaces
    // without a final newline; all four records come back, so uncompressed reading ends lines at
    // CR, LF or CRLF and skips empty ones.
    write_bytes(at("a.jsons"), "{\"t\": 1}\r\n\r\n   \t \n{\"t\": 2}\r{\"t\": 3}\n  {\"t\": 4}  ");
    EXPECT_EQ(times(all(kel::read_jsons(at("a.jsons")))), (std::vector<Value>{1, 2, 3, 4}));
    // Compressed, only a line feed ends a line.
    write_bytes(at("a.jsons.xz"), xz_compress("{\"t\": 1}\r\n\n{\"t\": 2}\n{\"t\": 3}"));
    EXPECT_EQ(times(all(kel::read_jsons_xz(at("a.jsons.xz")))), (std::vector<Value>{1, 2, 3}));
    // With a lone CR not ending a line, both objects sit on one line and that line fails to parse.
    write_bytes(at("cr.jsons.xz"), xz_compress("{\"t\": 1}\r{\"t\": 2}\n"));
    EXPECT_THROW(all(kel::read_jsons_xz(at("cr.jsons.xz"))), kel::RecordFormatError);
}

TEST_F(RecordFiles, LinesLongerThanTheBufferAndCrLfSplitAcrossReads) {
    std::string text;
    // Pads of 0 to 96 characters vary the line lengths, so CRLF pairs land on many different
    // buffer boundaries.
    for (int i = 0; i < 20000; ++i)
        text += "{\"t\": " + std::to_string(i) + ", \"pad\": \"" + std::string(i % 97, 'x') + "\"}\r\n";
    // A final line of 3 << 20 = 3,145,728 characters, far longer than any single read.
    text += "{\"t\": -1, \"long\": \"" + std::string(3 << 20, 'y') + "\"}\r\n";
    write_bytes(at("big.jsons"), text);
    auto records = all(kel::read_jsons(at("big.jsons")));
    ASSERT_EQ(records.size(), 20001u);
    EXPECT_EQ(*records[19999].as_map().find("t"), Value(19999));
    EXPECT_EQ(records.back().as_map().find("long")->as_text().size(), 3u << 20);
}

// The parser's string scan reads whole 16-byte blocks past a line's end. A last line that fills
// the reader's buffer to its very end must still leave that room: the sanitizer build reports the
// over-read otherwise. The lengths are around the buffer's first size and its first growth.
TEST(RecordStreams, LastLineFillingTheBufferLeavesTheParserItsRoom) {
    // The sizes 65535, 65536, 131071, 131072 and 131073 sit just below, at and just above 1 << 16
    // and 1 << 17.
    for (std::size_t n : {(1u << 16) - 1, 1u << 16, (1u << 17) - 1, 1u << 17, (1u << 17) + 1}) {
        // A quote followed by n letters and no closing quote or newline: a string left open at the
        // end of the data, which must fail to parse.
        auto unterminated = kel::memory_source('"' + std::string(n, 'a'), "cut.jsons");
        EXPECT_THROW(all(kel::json_lines_records(std::move(unterminated), false)), kel::RecordFormatError) << n;
    }
}

TEST_F(RecordFiles, BadLineFailsAfterTheRecordsBeforeIt) {
    write_bytes(at("bad.jsons"), "{\"t\": 1}\n\n{\"t\": \xff}\n{\"t\": 3}\n");
    auto s = kel::read_jsons(at("bad.jsons"));
    // begin gives the first record without touching the bad line.
    auto it = s.begin();
    EXPECT_EQ(*it->as_map().find("t"), Value(1));
    try {
        ++it;
        FAIL();
    } catch (const kel::RecordFormatError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(at("bad.jsons").string() + ", line 3: ", 0), 0u) << e.what();
    }
}

TEST_F(RecordFiles, MissingFileFailsOnlyWhenTheFirstRecordIsAskedFor) {
    // Each of the four readers only records the path when made; opening, and so the missing-file
    // error, waits for begin.
    for (auto make : {kel::read_jsons, kel::read_jsons_xz, kel::read_msgpacks, kel::read_msgpacks_xz}) {
        kel::RecordStream s = make(at("missing").string());
        EXPECT_THROW(s.begin(), std::system_error);
    }
}

TEST_F(RecordFiles, StreamsHoldTheFileOnlyWhileTheyRun) {
    write_bytes(at("a.jsons"), "{\"t\": 1}\n{\"t\": 2}\n");
    auto open_files = [] {
        std::size_t n = 0;
        // The directory iterator holds a descriptor of its own while listing, but it does so in
        // every call, so differences between counts stay exact.
        for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
        return n;
    };
    std::size_t before = open_files();
    {
        kel::RecordStream s = kel::read_jsons(at("a.jsons"));
        EXPECT_EQ(open_files(), before);  // nothing opened yet
        // Starting the stream opens the file to read its first record.
        s.begin();
        EXPECT_EQ(open_files(), before + 1);
    }  // abandoned after one record
    // Destroying the suspended stream closed the file.
    EXPECT_EQ(open_files(), before);
    kel::RecordStream s = kel::read_jsons(at("a.jsons"));
    for (auto it = s.begin(); it != s.end(); ++it) {
    }
    EXPECT_EQ(open_files(), before);  // closed at its end, though the stream object lives on
}

TEST_F(RecordFiles, MessagePackKindsAndCompressedForms) {
    write_bytes(at("r.msgpack"), msgpack_records);
    write_bytes(at("r.msgpack.xz"), xz_compress(msgpack_records));
    write_bytes(at("r.lzma.msgpack.xz"), lzma_alone_compress(msgpack_records));
    for (const char* name : {"r.msgpack", "r.msgpack.xz", "r.lzma.msgpack.xz"}) {
        SCOPED_TRACE(name);
        // read_records chooses the reader by the file name, so all three names must give the same
        // two records.
        auto records = all(kel::read_records(at(name).string()));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], Value(Map{{"t", 1}, {"s", "\xc3\xa9"}}));
        const Map& m = records[1].as_map();
        // The binary field comes back as a bytes value, not text.
        EXPECT_TRUE(m.find("b")->same(Value::bytes(bytes("\x00\x01"))));
        EXPECT_EQ(*m.find("l"), Value::seq({1, -1, 1.5}));
    }
}

TEST_F(RecordFiles, IncompleteLastMessagePackObjectEndsQuietly) {
    // The first record takes 9 bytes, so second is the second record's length, 21; cuts of 1 to 20
    // bytes leave the first record whole and only part of the second.
    const std::size_t second = msgpack_records.size() - 9;
    for (std::size_t cut = 1; cut < second; ++cut) {
        write_bytes(at("cut.msgpack"), msgpack_records.substr(0, msgpack_records.size() - cut));
        EXPECT_EQ(all(kel::read_msgpacks(at("cut.msgpack"))).size(), 1u) << cut;
    }
}

TEST_F(RecordFiles, MalformedDataFails) {
    struct Case { const char* name; std::string bytes; const char* reason; };
    // Each case gives a file name, its contents and a phrase the error must contain; the error
    // must name the file too. The xz case keeps only the first 30 compressed bytes.
    const Case cases[] = {
        {"utf8.msgpack", bytes("\x81\xa1t\x01\x81\xa1s\xa2\xc3\x28"), "UTF-8"},
        {"never.msgpack", bytes("\x81\xa1t\x01\xc1"), "not valid MessagePack"},
        {"ext.msgpack", bytes("\xd4\x01\x00"), "extension"},
        {"key.msgpack", bytes("\x81\x90\x01"), "map key"},
        {"cut.jsons.xz", xz_compress("{\"t\": 1}\n{\"t\": 2}\n").substr(0, 30), "ends early"},
        {"junk.msgpack.xz", "\xffnot compressed at all", "not an xz or lzma file"},
    };
    for (const auto& c : cases) {
        write_bytes(at(c.name), c.bytes);
        try {
            all(kel::read_records(at(c.name).string()));
            // Reached only when reading did not throw.
            ADD_FAILURE() << c.name;
        } catch (const kel::RecordFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
    // An empty compressed file is read as no records, not as an error.
    write_bytes(at("empty.jsons.xz"), "");
    EXPECT_TRUE(all(kel::read_jsons_xz(at("empty.jsons.xz"))).empty());
    // An unknown suffix is refused by the call itself, before any record is asked for.
    EXPECT_THROW(kel::read_records("day.csv"), kel::ValueError);
}

TEST_F(RecordFiles, SaveToJsonsReplacesTheTargetOnlyAtTheEnd) {
    // The temporary file is the target's name with "_" appended; a stale one is written first to
    // show it is overwritten.
    const fs::path target = at("out.jsons"), tmp = at("out.jsons_");
    write_bytes(target, "old\n");
    write_bytes(tmp, "stale temporary file\n");
    // Each save gets a stream of its own, made fresh by this lambda.
    auto source = [] { return from_values({Value(Map{{"t", 1}, {"s", "\xc3\xa9"}}), Value(Map{{"t", 2}})}); };
    {
        auto s = kel::save_to_jsons(target.string(), source());
        auto it = s.begin();
        EXPECT_EQ(*it->as_map().find("t"), Value(1));
    }  // abandoned halfway
    EXPECT_EQ(read_text(target), "old\n");
    EXPECT_EQ(read_text(tmp), "{\"t\": 1, \"s\": \"\\u00e9\"}\n");

    // Running to the end passes every record on and moves the temporary file over the target.
    auto passed = all(kel::save_to_jsons(target.string(), source()));
    EXPECT_EQ(passed.size(), 2u);
    EXPECT_EQ(read_text(target), "{\"t\": 1, \"s\": \"\\u00e9\"}\n{\"t\": 2}\n");
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(all(kel::read_jsons(target.string())), passed);

    // Even an empty stream produces an empty target file.
    all(kel::save_to_jsons(at("empty.jsons").string(), from_values({})));
    EXPECT_EQ(read_text(at("empty.jsons")), "");
}

TEST_F(RecordFiles, SaveToJsonsStopsAtARecordJsonCannotCarry) {
    const fs::path target = at("out.jsons");
    // The bytes record raises TypeError mid-stream, so the target is never created and the
    // temporary file keeps the one line written before.
    EXPECT_THROW(all(kel::save_to_jsons(target.string(), one_then_bytes())), kel::TypeError);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_text(at("out.jsons_")), "{\"t\": 1}\n");
}

TEST_F(RecordFiles, AppendToJsonsCreatesThenAppends) {
    const fs::path target = at("log.jsons");
    // The first append creates the file.
    kel::append_to_jsons(target.string(), Value(Map{{"t", 1}}));
    EXPECT_EQ(read_text(target), "{\"t\": 1}\n");
    kel::append_to_jsons(target.string(),
                         Value(Map{{"t", 2.5}, {"x", Value(std::numeric_limits<double>::quiet_NaN())}}));
    // The bytes value is refused with TypeError, and the file read below shows nothing of it was
    // appended.
    EXPECT_THROW(kel::append_to_jsons(target.string(), Value(Map{{"b", Value::bytes("x")}})), kel::TypeError);
    EXPECT_EQ(read_text(target), "{\"t\": 1}\n{\"t\": 2.5, \"x\": NaN}\n");
}
