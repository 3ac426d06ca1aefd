#pragma once
// The card layer's one raw work area over the self-wiping allocator: a fixed number of bytes,
// allocated as they are and wiped whole when given back, like every WipedBytes. It is for the
// reply areas of a command, which must offer the talker's full maximum reply size (64 KiB by
// default) on every exchange: a WipedBytes of that size constructs and destroys its bytes one by
// one, which builds without optimisation pay for on every command. Everything smaller is a
// WipedBytes.
#include "services/WipedBytes.h"

#include <cstddef>
#include <cstdint>

namespace NIMBALib {

class ScratchBytes {
public:
    explicit ScratchBytes(std::size_t size)
        : m_size(size),
          m_data(size ? OSServices::WipingAllocator<uint8_t>().allocate(size) : nullptr)
    {}
    ~ScratchBytes()
    {
        if (m_data)
            OSServices::WipingAllocator<uint8_t>().deallocate(m_data, m_size);
    }
    ScratchBytes(const ScratchBytes&) = delete;
    ScratchBytes& operator=(const ScratchBytes&) = delete;

    uint8_t* data() { return m_data; }
    std::size_t size() const { return m_size; }

private:
    std::size_t m_size;
    uint8_t* m_data;
};

} // namespace NIMBALib
