/*
 * Interns names into one process-wide table. intern and find look names up under a mutex in a hash
 * map of views. New names are copied into fixed-size chunks allocated on demand. str() reads a
 * name by id without locking, relying on release stores of the chunk pointer and size.
 */
#include "kellib/symbol.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace kel {
namespace {

// Names live in fixed chunks that never move, so str() reads them without a lock while other
// threads intern new names.
constexpr std::uint32_t chunk_bits = 12;
constexpr std::uint32_t chunk_size = 1u << chunk_bits;
constexpr std::uint32_t max_chunks = 256;  // about a million names

struct Table {
    std::mutex lock;
    std::unordered_map<std::string_view, std::uint32_t> ids;  // views into the chunks
    std::array<std::atomic<std::string*>, max_chunks> chunks{};
    std::atomic<std::uint32_t> size{0};

    ~Table() {
        for (auto& c : chunks) delete[] c.load();
    }
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

Symbol Symbol::intern(std::string_view name) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (auto it = t.ids.find(name); it != t.ids.end()) return Symbol(it->second);
    std::uint32_t id = t.size.load(std::memory_order_relaxed);
    // An id splits into chunk and slot: id 5000 lies in chunk 1 (5000 >> 12) at slot 904 (5000 &
    // 4095).
    std::uint32_t chunk = id >> chunk_bits;
    if (chunk >= max_chunks) throw std::length_error("too many distinct names");
    std::string* block = t.chunks[chunk].load(std::memory_order_relaxed);
    if (!block) {
        block = new std::string[chunk_size];
        // The chunk pointer is published with release so a thread reading it in str() with acquire
        // sees the allocated array.
        t.chunks[chunk].store(block, std::memory_order_release);
    }
    std::string& slot = block[id & (chunk_size - 1)];
    slot.assign(name);
    // The map key views the slot's own text, which stays put because the chunk never moves and the
    // slot is not written again.
    t.ids.emplace(std::string_view(slot), id);
    // The size is advanced only after the slot is filled, so count() never covers an unwritten
    // name.
    t.size.store(id + 1, std::memory_order_release);
    return Symbol(id);
}

std::optional<Symbol> Symbol::find(std::string_view name) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (auto it = t.ids.find(name); it != t.ids.end()) return Symbol(it->second);
    return std::nullopt;
}

std::uint32_t Symbol::count() { return table().size.load(std::memory_order_acquire); }

const std::string& Symbol::str() const {
    const std::string* block = table().chunks[id_ >> chunk_bits].load(std::memory_order_acquire);
    return block[id_ & (chunk_size - 1)];
}

}  // namespace kel
