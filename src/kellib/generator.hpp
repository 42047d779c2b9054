#pragma once
// A lazy sequence written as a coroutine: the body runs only as the caller asks for elements, one
// element at a time, and destroying the sequence (at its end or when the caller abandons it)
// destroys the body's locals, so a file the body opened is closed either way.
//
//   kel::Generator<int> count(int n) { for (int i = 0; i < n; ++i) co_yield i; }
//   for (int i : count(3)) ...
//
// It is a single-pass input range: begin() starts (or continues) the body, and a failure inside
// the body is raised from begin() or from the iterator's increment, after the elements before it.
#include <coroutine>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace kel {

template <class T>
class Generator {
public:
    struct promise_type {
        std::optional<T> current;
        std::exception_ptr failure;

        Generator get_return_object() { return Generator(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(T value) {
            current.emplace(std::move(value));
            return {};
        }
        void return_void() {}
        void unhandled_exception() { failure = std::current_exception(); }
        // Only co_yield suspends a generator body.
        template <class U>
        std::suspend_never await_transform(U&&) = delete;
    };
    using Handle = std::coroutine_handle<promise_type>;

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = T&;

        iterator() = default;
        // The element in hand; the caller may move it out.
        T& operator*() const { return *handle_.promise().current; }
        T* operator->() const { return &*handle_.promise().current; }
        iterator& operator++() {
            advance(handle_);
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.handle_ || it.handle_.done(); }

    private:
        friend class Generator;
        explicit iterator(Handle h) : handle_(h) {}
        Handle handle_ = nullptr;
    };

    Generator() = default;
    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Generator& operator=(Generator&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() { reset(); }

    // Runs the body up to its first element (or on to its next one when it was already started).
    iterator begin() {
        if (handle_ && !started_) {
            started_ = true;
            advance(handle_);
        }
        return iterator(handle_);
    }
    std::default_sentinel_t end() const noexcept { return {}; }

    // The next element, or nothing at the end: a pull interface for code that interleaves streams.
    std::optional<T> next() {
        if (!handle_) return std::nullopt;
        if (!started_)
            started_ = true;
        else if (handle_.done())
            return std::nullopt;
        advance(handle_);
        if (handle_.done()) return std::nullopt;
        return std::move(*handle_.promise().current);
    }

private:
    explicit Generator(Handle h) : handle_(h) {}
    static void advance(Handle h) {
        h.promise().current.reset();
        h.resume();
        if (h.promise().failure) std::rethrow_exception(std::exchange(h.promise().failure, nullptr));
    }
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = nullptr;
    }

    Handle handle_ = nullptr;
    bool started_ = false;
};

}  // namespace kel
