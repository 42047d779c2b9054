#pragma once
// Interned names. The process image's and the wire's names are a fixed, known set: each is turned
// into a small integer once, so that maps keyed by them and the image's views can be reached by
// position instead of by hashing a string on every access.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel {

class Key;

class Symbol {
public:
    // Returns the symbol of `name`, creating it when it is new. Thread-safe.
    static Symbol intern(std::string_view name);
    // Returns the symbol of `name` only when it already exists; never creates one, so a lookup
    // with an outside name (a URL segment, say) cannot grow the table.
    static std::optional<Symbol> find(std::string_view name);
    // Number of symbols created so far: every id is below it.
    static std::uint32_t count();

    const std::string& str() const;
    std::uint32_t id() const { return id_; }

    friend bool operator==(Symbol a, Symbol b) { return a.id_ == b.id_; }
    friend auto operator<=>(Symbol a, Symbol b) { return a.id_ <=> b.id_; }

private:
    friend class Key;  // keys store the bare id
    explicit Symbol(std::uint32_t id) : id_(id) {}
    std::uint32_t id_;
};

}  // namespace kel
