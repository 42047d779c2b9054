#pragma once
// The process image over the installation's shared-memory library vazud.
//
// KelVazUd loads the library, checks the item record size, opens the image and makes one typed
// view per item onto its data bytes in shared memory. After that every read and write is one
// table lookup by symbol id and one memory access; the library is called again only to close.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kellib/image_types.hpp"
#include "kellib/process_image.hpp"
#include "kellib/value.hpp"

namespace kel {

class SharedLibrary;

// A typed handle onto one item's data bytes. It holds no copy: a read interprets the bytes as
// they are now, a write stores into them at once. Valid until the accessor that made it closes.
class VarView {
public:
    using Kind = ImageType;

    VarView() = default;
    VarView(void* data, char type_code, Kind kind) : data_(static_cast<unsigned char*>(data)), code_(type_code), kind_(kind) {}
    // The kind of a type code, or nothing for a code the image does not know.
    static std::optional<Kind> kind_of(char type_code) { return image_type_of(type_code); }

    void* data() const { return data_; }
    char type_code() const { return code_; }
    Kind kind() const { return kind_; }

    Value read() const {
        switch (kind_) {
        case Kind::U8: return Value(static_cast<std::int64_t>(data_[0]));
        case Kind::I16: return Value(load<std::int16_t>());
        case Kind::U16: return Value(load<std::uint16_t>());
        case Kind::Long: return Value(load<long>());
        case Kind::Double: return Value(load<double>());
        case Kind::Text: return read_text();
        }
        return Value();
    }
    // Stores `v` by the rules of the kind; TypeError for a refused kind of value, ValueError for a
    // text longer than 64 bytes. A refused value leaves the bytes unchanged.
    void write(const Value& v) const;

    friend bool operator==(const VarView& a, const VarView& b) { return a.data_ == b.data_ && a.kind_ == b.kind_; }

private:
    friend class KelVazUd;
    enum class Refusal : std::uint8_t { none, kind, too_long };
    template <class T>
    T load() const {
        T x;
        std::memcpy(&x, data_, sizeof x);
        return x;
    }
    template <class T>
    void save(T x) const {
        std::memcpy(data_, &x, sizeof x);
    }
    Value read_text() const;
    Refusal store_text(const Value& v) const noexcept;
    Refusal store(const Value& v) const noexcept {
        if (v.is_integral()) {
            auto bits = static_cast<std::uint64_t>(v.to_int());  // two's complement, cut to width
            switch (kind_) {
            case Kind::U8: data_[0] = static_cast<unsigned char>(bits); return Refusal::none;
            case Kind::I16:
            case Kind::U16: save(static_cast<std::uint16_t>(bits)); return Refusal::none;
            case Kind::Long: save(static_cast<unsigned long>(bits)); return Refusal::none;
            case Kind::Double: save(static_cast<double>(v.to_int())); return Refusal::none;
            case Kind::Text: return Refusal::kind;
            }
        }
        if (v.is_real()) {
            if (kind_ != Kind::Double) return Refusal::kind;
            save(v.as_real());
            return Refusal::none;
        }
        return kind_ == Kind::Text ? store_text(v) : Refusal::kind;
    }
    [[noreturn]] void refuse(Refusal r, const Value& v, const std::string* name) const;

    unsigned char* data_ = nullptr;
    char code_ = 0;
    Kind kind_ = Kind::U8;
};

class KelVazUd : public ProcessImage {
public:
    // The record of the item array, laid out as the library lays it out.
    struct Item {
        char name[256];
        char type;
        long length;
        signed char data[64];
    };

    // Loads the platform's library ("vazud.so" on Linux, "vazud64.dll" on Windows) by bare name.
    KelVazUd();
    // Loads the given library file instead (a test double, an installation's own path).
    explicit KelVazUd(const std::string& library_file);
    ~KelVazUd() override;
    KelVazUd(const KelVazUd&) = delete;
    KelVazUd& operator=(const KelVazUd&) = delete;

    // The library file this platform uses; "Unsupported platform (%s)" elsewhere.
    static std::string default_library_file();

    // Subscript read and write: the two operations a derived accessor may replace. Both throw
    // KeyError naming a name the image does not hold.
    Value read(const Key& name) const override;
    virtual void write(const Key& name, const Value& value);
    Value operator[](const Key& name) const { return read(name); }

    bool contains(const Key& name) const override;
    // The code the item array gave the name (not what `set` bound to it).
    std::optional<char> type_code(const Key& name) const override;
    std::size_t size() const { return order_.size(); }
    // The view itself (not its value), or `fallback` when the name is not held. Reads nothing.
    std::optional<VarView> get(const Key& name, std::optional<VarView> fallback = std::nullopt) const;
    // Binds a text name to a view, replacing or adding the entry; writes nothing to the image and
    // leaves types() unchanged.
    void set(const Key& name, VarView view);

    // Reads each named variable now, in the order given (a name given twice yields one entry);
    // all or nothing. Reaches the views directly, never through the subscript read.
    Map get_many(std::span<const Key> names) const override;
    // Writes the entries in the map's order through the views directly; stops at the first
    // failure, the entries before it staying written.
    void update(const Map& values) override;

    std::vector<Key> keys() const;
    // Every variable as (name, value), each read by the subscript read, in order.
    std::vector<std::pair<Key, Value>> items() const;
    // A snapshot of every variable, made from items().
    Map copy() const;
    // Type code of every item name as a one-character text, in item order; built at the open.
    const Map& types() const { return types_; }

    std::string describe() const override;

    // Iteration gives (name, value) pairs; each value is read when its pair is produced.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::pair<Key, Value>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;
        iterator() = default;
        value_type operator*() const { return {owner_->order_[pos_], owner_->read(owner_->order_[pos_])}; }
        iterator& operator++() { ++pos_; return *this; }
        iterator operator++(int) { auto old = *this; ++pos_; return old; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }

    private:
        friend class KelVazUd;
        iterator(const KelVazUd* owner, std::size_t pos) : owner_(owner), pos_(pos) {}
        const KelVazUd* owner_ = nullptr;
        std::size_t pos_ = 0;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, order_.size()); }

protected:
    // The view of a name, or null.
    const VarView* find_view(const Key& name) const noexcept {
        if (name.is_int()) return nullptr;
        std::size_t id = name.symbol_id();
        return id < views_.size() && views_[id].data() ? &views_[id] : nullptr;
    }
    const VarView& view_of(const Key& name) const {
        if (const VarView* v = find_view(name)) return *v;
        missing(name);
    }
    [[noreturn]] static void missing(const Key& name);

private:
    struct Library;
    void open(const std::string& library_file);

    std::unique_ptr<Library> lib_;  // absent until the library file is loaded
    std::vector<Key> order_;        // names in item order (first appearance)
    std::vector<VarView> views_;    // by symbol id; a null view where no name is held
    Map types_;
};

// Leaves out a subscript write whose value equals the last value read or written through the
// subscript operations. get_many and update neither consult nor refresh the cache.
class KelCachedVazUd : public KelVazUd {
public:
    KelCachedVazUd() = default;
    explicit KelCachedVazUd(const std::string& library_file) : KelVazUd(library_file) {}

    Value read(const Key& name) const override;
    void write(const Key& name, const Value& value) override;
    const Map& cache() const { return cache_; }
    std::string describe() const override;

private:
    mutable Map cache_;
};

}  // namespace kel
