/*
 * Answers whether an accelerated path may run, from two pieces of state: CPU bits read once and a
 * process-wide switch. Each query tests the switch first, so while it is set the answer is false
 * whatever the CPU has. Clearing it brings the detected answers back without a new detection.
 */
#include "crypto/CpuFeatures.h"

#include <atomic>

namespace {

std::atomic<bool> g_forcePortable{false};

struct CpuBits {
    bool aes = false;
    bool sha = false;
    bool bmi2adx = false;
    CpuBits()
    {
        __builtin_cpu_init();
        bool sse41 = __builtin_cpu_supports("sse4.1");
        aes = sse41 && __builtin_cpu_supports("aes");
        // The SHA extension bit: CPUID leaf 7, sub-leaf 0, EBX bit 29.
        unsigned a = 0, b = 0, c = 0, d = 0;
        __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0));
        unsigned maxLeaf = a;
        // Leaf 7 is read only if the CPU reports it; otherwise sha and bmi2adx keep their false
        // defaults.
        if (maxLeaf >= 7) {
            __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
            sha = sse41 && ((b >> 29) & 1u);
            // BMI2: EBX bit 8; ADX: EBX bit 19.
            bmi2adx = ((b >> 8) & 1u) && ((b >> 19) & 1u);
        }
    }
};

const CpuBits& Bits()
{
    static const CpuBits bits; // thread-safe one-time initialisation
    return bits;
}

} // namespace

namespace CpuFeatures {

bool HasAesNi()
{
    return !g_forcePortable.load(std::memory_order_relaxed) && Bits().aes;
}
bool HasBmi2Adx()
{
    return !g_forcePortable.load(std::memory_order_relaxed) && Bits().bmi2adx;
}
bool HasShaNi()
{
    return !g_forcePortable.load(std::memory_order_relaxed) && Bits().sha;
}
void ForcePortable(bool force)
{
    g_forcePortable.store(force);
}
bool PortableForced()
{
    return g_forcePortable.load();
}

} // namespace CpuFeatures
