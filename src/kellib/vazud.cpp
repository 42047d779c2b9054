/*
 * Maps the image library's item array once, then serves reads and writes straight from shared
 * memory. open loads the library, checks that its record size matches Item, opens the image and
 * binds one VarView per item in a table indexed by symbol id, keeping item order in order_ and
 * type codes in types_. Subscript reads and writes, get_many, update and iteration all find the
 * view through find_view or view_of, then call a VarView read or store. A refused store becomes a
 * TypeError or ValueError in refuse. KelCachedVazUd adds a value cache to the subscript read and
 * write only.
 */
#include "kellib/vazud.hpp"

#include <algorithm>
#include <cstring>

#include "kellib/errors.hpp"
#include "kellib/shared_library.hpp"
#include "kellib/utf8.hpp"
#include "kellib/vazud_calls.hpp"

namespace kel {
namespace {

using vazud_calls::IntFn;
using vazud_calls::PointerFn;

}  // namespace

// ---------------------------------------------------------------------------------------------

Value VarView::read_text() const {
    // Reads at most the 64 data bytes and stops at the first zero, so a field with no zero yields
    // all 64 bytes.
    const char* p = reinterpret_cast<const char*>(data_);
    return Value::bytes(std::string(p, ::strnlen(p, 64)));
}

VarView::Refusal VarView::store_text(const Value& v) const noexcept {
    // Only byte-string values are stored here; any other value that reaches this point is refused
    // as the wrong kind.
    if (!v.is_bytes()) return Refusal::kind;
    const std::string& b = v.as_bytes();
    // Exactly 64 bytes fits with no terminator. Longer is refused before any byte is copied, so
    // the field stays unchanged.
    if (b.size() > 64) return Refusal::too_long;
    std::memcpy(data_, b.data(), b.size());
    if (b.size() < 64) data_[b.size()] = 0;  // the rest of the field keeps its old bytes
    return Refusal::none;
}

void VarView::refuse(Refusal r, const Value& v, const std::string* name) const {
    // With no name, as when called from VarView::write, the message names only the type code.
    std::string what = name ? *name + " of type " + code_ : std::string("a variable of type ") + code_;
    if (r == Refusal::too_long)
        throw ValueError(format("%s takes at most 64 bytes, not %zu", what.c_str(), v.as_bytes().size()));
    // Only kind refusals get this far, since too_long has already thrown; every integer kind
    // shares one phrase.
    const char* wanted = kind_ == Kind::Text ? "a byte string" : kind_ == Kind::Double ? "a number" : "an integer";
    throw TypeError(format("%s takes %s, not %s", what.c_str(), wanted, v.repr().c_str()));
}

void VarView::write(const Value& v) const {
    if (auto r = store(v); r != Refusal::none) refuse(r, v, nullptr);
}

// ---------------------------------------------------------------------------------------------

struct KelVazUd::Library {
    explicit Library(const std::string& path) : file(path) {}
    ~Library() {
        if (close) close();
    }
    SharedLibrary file;
    IntFn close = nullptr;
};

std::string KelVazUd::default_library_file() {
#if defined(_WIN32)
    return "vazud64.dll";
#elif defined(__linux__)
    return "vazud.so";
#else
    throw Error(format("Unsupported platform (%s)", platform_name()));
#endif
}

KelVazUd::KelVazUd() { open(default_library_file()); }

KelVazUd::KelVazUd(const std::string& library_file) { open(library_file); }

KelVazUd::~KelVazUd() = default;  // lib_ closes the image, then unloads the library

void KelVazUd::open(const std::string& library_file) {
    lib_ = std::make_unique<Library>(library_file);
    // Bound first so that a construction failing from here on still closes the library.
    lib_->close = lib_->file.function<IntFn>("VazUdClose");
    auto item_size = lib_->file.function<IntFn>("VazUdGetItemSize");
    auto open_image = lib_->file.function<IntFn>("VazUdOpen");
    auto get_pointer = lib_->file.function<PointerFn>("VazUdGetPointer");
    auto item_count = lib_->file.function<IntFn>("VazUdGetNumberOfItems");

    // The library's record size must equal this build's Item. On LP64 Linux, for one, long is 8
    // bytes, so the record is 256 + 1 + 7 padding + 8 + 64 = 336 bytes.
    if (item_size() != static_cast<int>(sizeof(Item)))
        throw Error(format("Item structure size mismatch (%s %s)", std::to_string(sizeof(Item)).c_str(),
                           std::to_string(item_size()).c_str()));
    open_image();

    auto* items = static_cast<Item*>(get_pointer());
    int count = item_count();
    // A zero or negative count skips the loop, so a null array is accepted in that case.
    if (count > 0 && !items) throw Error(format("%s gave a null item array for %d items", library_file.c_str(), count));

    for (int i = 0; i < count; ++i) {
        Item& item = items[i];
        // A name may fill all 256 bytes with no terminator; strnlen keeps the view inside the
        // record.
        std::size_t len = ::strnlen(item.name, sizeof item.name);
        std::string_view name(item.name, len);
        if (!valid_utf8(name))
            throw ValueError(format("item %d: name is not valid UTF-8", i));
        auto code = static_cast<unsigned char>(item.type);
        // A single byte is valid UTF-8 only below 0x80, so this check makes the one-character code
        // text valid.
        if (code >= 0x80)
            throw ValueError(format("item %d (%.*s): type byte 0x%02x is not valid UTF-8", i, static_cast<int>(len),
                                    item.name, code));
        std::string code_text(1, item.type);
        auto kind = VarView::kind_of(item.type);
        // An unmapped code stops the whole constructor, so no partial table of views survives.
        if (!kind)
            throw TypeError(format("%s has unknown type %s", std::string(name).c_str(), code_text.c_str()));
        // A name that appears twice rebinds its view in set without adding a second entry to
        // order_.
        Key key(name);
        set(key, VarView(item.data, item.type, *kind));
        types_.put(key, Value(std::move(code_text)));
    }
}

void KelVazUd::missing(const Key& name) { throw KeyError(name.name()); }

Value KelVazUd::read(const Key& name) const { return view_of(name).read(); }

void KelVazUd::write(const Key& name, const Value& value) {
    const VarView& view = view_of(name);
    if (auto r = view.store(value); r != VarView::Refusal::none) {
        std::string n = name.name();
        view.refuse(r, value, &n);
    }
}

bool KelVazUd::contains(const Key& name) const { return find_view(name) != nullptr; }

std::optional<VarView> KelVazUd::get(const Key& name, std::optional<VarView> fallback) const {
    if (const VarView* v = find_view(name)) return *v;
    return fallback;
}

void KelVazUd::set(const Key& name, VarView view) {
    // Integer keys cannot name variables; a text key carries the symbol id that indexes views_.
    if (name.is_int()) throw TypeError(format("variable names are texts, not %lld", static_cast<long long>(name.as_int())));
    if (!view.data()) throw ValueError("cannot bind " + name.as_text() + " to an empty view");
    std::size_t id = name.as_symbol().id();
    // Grows to cover every symbol known so far, not just this id, so later names usually fit
    // without another resize.
    if (id >= views_.size()) views_.resize(std::max<std::size_t>(id + 1, Symbol::count()));
    // An empty slot means a new name; rebinding an existing name keeps its place in order_.
    if (!views_[id].data()) order_.push_back(name);
    views_[id] = view;
}

Map KelVazUd::get_many(std::span<const Key> names) const {
    // A name given twice yields one entry. Marks per symbol id (a new generation per call) find
    // repeats without searching the map being built.
    thread_local std::vector<std::uint32_t> seen;
    thread_local std::uint32_t generation = 0;
    // After 2^32 calls the counter wraps to zero. Clearing every mark then stops a mark left by an
    // old call from matching generation 1.
    if (++generation == 0) {
        std::fill(seen.begin(), seen.end(), 0);
        generation = 1;
    }
    Map out;
    out.reserve(names.size());
    for (const Key& k : names) {
        // Looked up before the repeat check, so any unknown name throws KeyError and no map is
        // returned. For names a, b, a the result holds a then b.
        const VarView& view = view_of(k);  // a held name is a text key
        std::size_t id = k.symbol_id();
        // New slots start at zero, so a newly covered id never matches the current generation.
        if (id >= seen.size()) seen.resize(std::max<std::size_t>(id + 1, views_.size()), 0);
        if (seen[id] == generation) continue;
        seen[id] = generation;
        out.append_new(k, view.read());
    }
    return out;
}

void KelVazUd::update(const Map& values) {
    for (const auto& [k, v] : values) {
        const VarView& view = view_of(k);
        if (auto r = view.store(v); r != VarView::Refusal::none) {
            std::string n = k.name();
            view.refuse(r, v, &n);
        }
    }
}

std::vector<Key> KelVazUd::keys() const { return order_; }

// Each value comes from the iterator through the virtual read, so a KelCachedVazUd fills its cache
// here.
std::vector<std::pair<Key, Value>> KelVazUd::items() const { return {begin(), end()}; }

Map KelVazUd::copy() const {
    Map out;
    out.reserve(order_.size());
    for (auto&& [k, v] : items()) out.append_new(k, std::move(v));
    return out;
}

std::string KelVazUd::describe() const {
    return format("<KelVazUd of %s: %zu variables>", lib_ ? lib_->file.file().c_str() : "nothing", order_.size());
}

// ---------------------------------------------------------------------------------------------

Value KelCachedVazUd::read(const Key& name) const {
    Value v = KelVazUd::read(name);
    cache_.put(name, v);
    return v;
}

void KelCachedVazUd::write(const Key& name, const Value& value) {
    // Equality with the cached value alone decides the skip; the bytes in shared memory are not
    // read to compare.
    if (const Value* held = cache_.find(name); held && *held == value) return;
    KelVazUd::write(name, value);
    // Cached only after the store succeeds, because refuse throws, so a refused value leaves the
    // cache as it was.
    cache_.put(name, value);
}

std::string KelCachedVazUd::describe() const {
    return format("<KelCachedVazUd (a KelVazUd) with %zu variables, %zu cached>", size(), cache_.size());
}

std::optional<char> KelVazUd::type_code(const Key& name) const {
    const Value* code = types_.find(name);
    // Empty unless the name came from the item array, since set adds no entry to types_.
    if (!code || !code->is_text() || code->as_text().size() != 1) return std::nullopt;
    return code->as_text()[0];
}

}  // namespace kel
