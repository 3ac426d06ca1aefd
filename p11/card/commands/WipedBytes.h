#pragma once
// Byte strings of the command layer carry PINs, keys and tickets on their way to the card;
// their storage is wiped before it is given back.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string.h>
#include <vector>

namespace NIMBALib {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        explicit_bzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept
    {
        return false;
    }
};

using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

} // namespace NIMBALib
