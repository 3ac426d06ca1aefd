#pragma once
// Block modes write block j of the input to offset j - lag of the output (lag 0 for ECB, one
// block for CBC, whose output leaves out the vector). Reading ahead of writing is then safe when
// out is at most in + lag or outside the input. For any other overlap the input is copied aside
// first (and the copy wiped afterwards), so every placement of out gives the right result.
#include "services/WipedBytes.h"

namespace BlockModes {

class InputGuard {
public:
    InputGuard(const void* in, int len, const void* out, int lag)
        : m_in(static_cast<const unsigned char*>(in))
    {
        const unsigned char* o = static_cast<const unsigned char*>(out);
        if (len > 0 && o > m_in + lag && o < m_in + len) {
            m_copy.assign(m_in, m_in + len);
            m_in = m_copy.data();
        }
    }
    InputGuard(const InputGuard&) = delete;
    InputGuard& operator=(const InputGuard&) = delete;

    const unsigned char* Data() const { return m_in; }

private:
    const unsigned char* m_in;
    OSServices::WipedBytes m_copy;
};

} // namespace BlockModes
