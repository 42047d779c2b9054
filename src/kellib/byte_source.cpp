/*
 * Implements three ByteSource kinds: an unbuffered stdio file, a string held in memory, and an xz
 * or LZMA-alone decoder wrapped around another source. XzSource pulls 64 KiB pieces from its inner
 * source into one reusable buffer and lets liblzma write straight into the caller's buffer. It
 * chooses its decoder lazily on the first read by looking at the first piece. The factories hand
 * each source out as a unique_ptr, so open_xz_source's decoder owns the file it reads through.
 * File failures surface as std::system_error, compressed-data failures as RecordFormatError.
 */
#include "kellib/byte_source.hpp"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "kellib/errors.hpp"
#include "kellib/json_lines.hpp"

namespace kel {

namespace {

class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) throw std::system_error(errno, std::generic_category(), path);
        std::setvbuf(file_, nullptr, _IONBF, 0);  // reads are large already
    }
    ~FileSource() override { std::fclose(file_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::size_t read(char* buf, std::size_t n) override {
        std::size_t got = std::fread(buf, 1, n, file_);
        // fread gives a short count both at end of file and on error; it throws only when nothing
        // was read and the error flag is set, so bytes read before an error are still returned
        // first.
        if (got == 0 && std::ferror(file_)) throw std::system_error(errno, std::generic_category(), path_);
        return got;
    }
    const std::string& name() const override { return path_; }

private:
    std::string path_;
    std::FILE* file_;
};

class MemorySource : public ByteSource {
public:
    MemorySource(std::string bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {}
    std::size_t read(char* buf, std::size_t n) override {
        // Once pos_ reaches the end, n becomes 0, so every later read keeps returning 0.
        n = std::min(n, bytes_.size() - pos_);
        std::memcpy(buf, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    const std::string& name() const override { return name_; }

private:
    std::string bytes_;
    std::string name_;
    std::size_t pos_ = 0;
};

class XzSource : public ByteSource {
public:
    XzSource(std::unique_ptr<ByteSource> in, std::uint64_t memory_limit)
        : in_(std::move(in)), input_(1 << 16), memory_limit_(memory_limit) {}
    ~XzSource() override { lzma_end(&strm_); }
    XzSource(const XzSource&) = delete;
    XzSource& operator=(const XzSource&) = delete;

    std::size_t read(char* buf, std::size_t n) override {
        if (finished_ || n == 0) return 0;
        if (!started_) start();
        // start() may have found empty input and finished already.
        if (finished_) return 0;
        strm_.next_out = reinterpret_cast<std::uint8_t*>(buf);
        strm_.avail_out = n;
        // Loops until at least one byte is produced, because a call can consume input without
        // output, and returning 0 then would read as end of data.
        while (strm_.avail_out == n) {
            if (strm_.avail_in == 0 && !input_ended_) refill();
            // LZMA_FINISH is passed once the inner source has returned 0, telling the decoder that
            // no more input follows.
            lzma_ret r = lzma_code(&strm_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
            if (r == LZMA_STREAM_END) {
                finished_ = true;
                break;
            }
            // With all input in and no progress possible, liblzma reports LZMA_BUF_ERROR: the data
            // ends inside the stream.
            if (r != LZMA_OK) fail(r);
        }
        return n - strm_.avail_out;
    }
    const std::string& name() const override { return in_->name(); }

private:
    void refill() {
        std::size_t got = in_->read(reinterpret_cast<char*>(input_.data()), input_.size());
        strm_.next_in = input_.data();
        strm_.avail_in = got;
        // A read of 0 marks the inner source exhausted; read never calls refill again after that.
        input_ended_ = got == 0;
    }
    void start() {
        started_ = true;
        refill();
        if (input_ended_) {  // an empty file (a recorder that has just begun) holds no data
            finished_ = true;
            return;
        }
        // The xz container begins with its six magic bytes; anything else is taken as LZMA-alone.
        static const std::uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
        bool xz = strm_.avail_in >= 6 && std::memcmp(input_.data(), xz_magic, 6) == 0;
        // LZMA_CONCATENATED lets the xz decoder continue over back-to-back streams. A header
        // asking for more memory than the limit fails with LZMA_MEMLIMIT_ERROR.
        lzma_ret r = xz ? lzma_stream_decoder(&strm_, memory_limit_, LZMA_CONCATENATED)
                        : lzma_alone_decoder(&strm_, memory_limit_);
        if (r != LZMA_OK) fail(r);
    }
    // Maps the liblzma status to a reason and throws, naming the inner source's path.
    [[noreturn]] void fail(lzma_ret r) const {
        const char* why;
        switch (r) {
        case LZMA_MEM_ERROR: why = "out of memory"; break;
        case LZMA_MEMLIMIT_ERROR: why = "the compressed stream needs more memory than allowed"; break;
        case LZMA_FORMAT_ERROR: why = "not an xz or lzma file"; break;
        case LZMA_OPTIONS_ERROR: why = "unsupported compression options"; break;
        case LZMA_DATA_ERROR: why = "compressed data is corrupt"; break;
        case LZMA_BUF_ERROR: why = "compressed data ends early"; break;
        default: why = "decompression failed"; break;
        }
        throw RecordFormatError(format("%s: %s", name().c_str(), why));
    }

    std::unique_ptr<ByteSource> in_;
    std::vector<std::uint8_t> input_;
    std::uint64_t memory_limit_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool input_ended_ = false;
    bool finished_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> open_file_source(const std::string& path) { return std::make_unique<FileSource>(path); }

std::unique_ptr<ByteSource> xz_source(std::unique_ptr<ByteSource> compressed, std::uint64_t memory_limit) {
    return std::make_unique<XzSource>(std::move(compressed), memory_limit);
}

std::unique_ptr<ByteSource> open_xz_source(const std::string& path) { return xz_source(open_file_source(path)); }

std::unique_ptr<ByteSource> memory_source(std::string bytes, std::string name) {
    return std::make_unique<MemorySource>(std::move(bytes), std::move(name));
}

}  // namespace kel
