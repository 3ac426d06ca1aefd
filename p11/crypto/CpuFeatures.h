#pragma once
// Run-time choice between the CPU's cryptographic instructions and the portable code.
// The portable code is always present; the accelerated paths are taken only when the CPU
// reports the instructions and the portable path has not been forced.

namespace CpuFeatures {

bool HasAesNi();   // AES-NI and SSE4.1
bool HasShaNi();   // SHA extensions and SSE4.1
bool HasBmi2Adx(); // MULX and the ADCX/ADOX carry chains

// Forces (true) or releases (false) the portable code for every primitive of this process.
// Used by the tests to run both paths against the same reference results.
void ForcePortable(bool force);
bool PortableForced();

} // namespace CpuFeatures
