// Byte containers shared by the transport and the log.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace serin {

// An allocator whose element construction without arguments leaves bytes
// uninitialised, so that resizing a receive buffer before a copy does not
// first zero it.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                            std::forward<Args>(args)...);
    }
};

// A growable byte list that callers reuse from message to message.
using ByteVec = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

using ByteSpan = std::span<const std::uint8_t>;
using MutByteSpan = std::span<std::uint8_t>;

// The file formats are little-endian, like every host this runs on.
static_assert(std::endian::native == std::endian::little);

// An unaligned little-endian load or store of a plain integer.
template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// A visitor made of lambdas, for std::visit over an error's alternatives.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace serin
