#pragma once
// A caller's buffer of 4 GiB that costs no memory: a read-only mapping of zero pages, for the
// lengths a 32-bit argument can claim. Any attempt to copy it whole shows as a crash or a
// process that runs out of memory, not as a slow pass.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

class HugeBuffer {
public:
    static constexpr std::size_t kSize = std::size_t(1) << 32;

    HugeBuffer()
        : m_p(mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {}
    ~HugeBuffer()
    {
        if (ok())
            munmap(m_p, kSize);
    }
    HugeBuffer(const HugeBuffer&) = delete;
    HugeBuffer& operator=(const HugeBuffer&) = delete;

    bool ok() const { return m_p != MAP_FAILED; }
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_p); }

private:
    void* m_p;
};
