/*
 * Calls the image library's by-name exports once per read or write, passing the variable's name.
 * Each call is chosen by a one-character type code, which the library is asked for once per name
 * and which is kept in types_. Construction takes the variable list from a briefly opened
 * KelVazUd, then loads the by-name library, binds its functions and opens the image. The Library
 * record closes the image and then unloads the file when it is destroyed.
 */
#include "kellib/vazud_by_name.hpp"

#include <cstring>

#include "kellib/errors.hpp"
#include "kellib/shared_library.hpp"
#include "kellib/vazud.hpp"
#include "kellib/vazud_calls.hpp"

namespace kel {

namespace {

using namespace vazud_calls;

constexpr std::size_t string_buffer_size = 1024;

std::string code_text(char code) {
    auto c = static_cast<unsigned char>(code);
    // Printable ASCII codes appear as themselves in error messages and others as an escape, e.g.
    // code 0x07 becomes \x07.
    return c >= 0x20 && c < 0x7F ? std::string(1, code) : format("\\x%02x", c);
}

}  // namespace

struct KelVazUd_old::Library {
    explicit Library(const std::string& path) : file(path) {}
    ~Library() {
        if (close) close();
    }
    SharedLibrary file;
    IntFn close = nullptr;  // set once the image is open
    TypeFn type = nullptr;
    ReadByteFn read_byte = nullptr;
    ReadLongFn read_long = nullptr;
    ReadDoubleFn read_double = nullptr;
    ReadStringFn read_string = nullptr;  // resolved on first use
    WriteByteFn write_byte = nullptr;
    WriteLongFn write_long = nullptr;
    WriteDoubleFn write_double = nullptr;
    WriteStringFn write_string = nullptr;
};

std::string KelVazUd_old::default_library_file() {
#if defined(_WIN32)
    return "vazud.dll";
#elif defined(__linux__)
    return "./vazud.so";
#else
    throw Error(format("Unsupported platform (%s)", platform_name()));
#endif
}

KelVazUd_old::KelVazUd_old() {
    {
        KelVazUd image;  // opened for its names and closed again before anything else happens
        for (const Key& k : image.keys()) names_.push_back(k.as_text());
    }
    open(default_library_file());
}

KelVazUd_old::KelVazUd_old(const std::string& item_library_file, const std::string& by_name_library_file) {
    {
        KelVazUd image(item_library_file);
        for (const Key& k : image.keys()) names_.push_back(k.as_text());
    }
    open(by_name_library_file);
}

KelVazUd_old::~KelVazUd_old() = default;  // lib_ closes the image, then unloads the library

void KelVazUd_old::open(const std::string& by_name_library_file) {
    // Built in a local and moved into lib_ only after the image opens, so a failed lookup leaves
    // lib_ empty and never calls close.
    auto lib = std::make_unique<Library>(by_name_library_file);
    lib->read_byte = lib->file.function<ReadByteFn>("VazUdReadByte");
    lib->read_long = lib->file.function<ReadLongFn>("VazUdReadInt32");
    lib->read_double = lib->file.function<ReadDoubleFn>("VazUdReadDouble");
    lib->write_byte = lib->file.function<WriteByteFn>("VazUdWriteByte");
    lib->write_long = lib->file.function<WriteLongFn>("VazUdWriteInt32");
    lib->write_double = lib->file.function<WriteDoubleFn>("VazUdWriteDouble");
    lib->write_string = lib->file.function<WriteStringFn>("VazUdWriteString");
    lib->type = lib->file.function<TypeFn>("VazUdGetTypeVarName");
    auto open_image = lib->file.function<IntFn>("VazUdOpen");
    auto close_image = lib->file.function<IntFn>("VazUdClose");
    open_image();
    lib->close = close_image;
    lib_ = std::move(lib);
}

char KelVazUd_old::type_code(const std::string& name) {
    Key k(name);
    // A cached code returns without a library call. Unknown codes are cached too, so later
    // accesses fail in read or write without asking the library again.
    if (const Value* code = types_.find(k)) return code->as_text()[0];
    char code = lib_->type(name.c_str());
    types_.put(k, Value(std::string(1, code)));
    return code;
}

Value KelVazUd_old::read(std::string_view name_view) {
    std::string name(name_view);
    char code = type_code(name);
    switch (code) {
    // Three codes share the byte read; the unsigned byte becomes an integer from 0 to 255.
    case 'B': case 'O': case 'H': return Value(static_cast<std::int64_t>(lib_->read_byte(name.c_str())));
    case 'L': return Value(static_cast<std::int64_t>(lib_->read_long(name.c_str())));
    case 'D': return Value(lib_->read_double(name.c_str()));
    case '$': return Value::bytes(ReadString(name));
    default: throw TypeError(format("%s has unknown type %s", name.c_str(), code_text(code).c_str()));
    }
}

void KelVazUd_old::write(std::string_view name_view, const Value& value) {
    std::string name(name_view);
    char code = type_code(name);
    auto refuse = [&](const char* wanted) {
        throw TypeError(format("%s of type %c takes %s, not %s", name.c_str(), code, wanted, value.repr().c_str()));
    };
    switch (code) {
    case 'B': case 'O': case 'H':
        // Any integral value is accepted and cut to 8 bits, e.g. 300 is sent as 44.
        if (!value.is_integral()) refuse("an integer");
        lib_->write_byte(name.c_str(), static_cast<unsigned char>(value.to_int()));  // the low 8 bits
        return;
    case 'L':
        if (!value.is_integral()) refuse("an integer");
        lib_->write_long(name.c_str(), static_cast<long>(value.to_int()));
        return;
    case 'D':
        // Integers are accepted here as well and are converted by to_real.
        if (!value.is_number()) refuse("a number");
        lib_->write_double(name.c_str(), value.to_real());
        return;
    case '$': {
        // Unlike KelVazUd's text views, texts are accepted as well as byte strings.
        if (!value.is_bytes() && !value.is_text()) refuse("a byte string");
        const std::string& s = value.is_bytes() ? value.as_bytes() : value.as_text();
        // The value is passed as a C string, so a zero byte would cut it short; the write is
        // refused instead.
        if (s.find('\0') != std::string::npos)
            throw ValueError(format("%s of type $ cannot hold a zero byte", name.c_str()));
        lib_->write_string(name.c_str(), s.c_str());
        return;
    }
    default: throw TypeError(format("%s has unknown type %s", name.c_str(), code_text(code).c_str()));
    }
}

std::string KelVazUd_old::ReadString(std::string_view name_view) {
    std::string name(name_view);
    // Bound on first use, so a library without VazUdReadString still works until a string is read.
    if (!lib_->read_string) lib_->read_string = lib_->file.function<ReadStringFn>("VazUdReadString");
    // Zeroed so the result ends at the first zero left in the buffer, at most 1024 bytes.
    char buffer[string_buffer_size] = {};
    lib_->read_string(name.c_str(), buffer);
    return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

}  // namespace kel
