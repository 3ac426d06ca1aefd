#pragma once
// The per-token shared block: one System V segment per reader that every process of the user
// working with the card attaches, so that they share what they have read from it (object
// directories, cache counters, cached token files). Its inner layout, CFSTokenSharedMemory,
// belongs to the token engine; this class fixes its size, its first word and its life, and is
// the block's named lock (the semaphore of the reader name, shared with the per-reader block).
//
// A segment that cannot be shared safely (another user's, smaller than the block, or one that
// cannot be created or attached) is never used: the token then works on a block of its own
// process, laid out and initialised the same way, and simply does not share.
#include <cstddef>
#include <cstdint>

#include "services/Lockable.h"
#include "services/SharedSegment.h"

class CFSTokenSharedMemory;

// Size of the per-token block in bytes and the layout version in its first 64-bit word.
constexpr unsigned long kFSSharedMemorySize = 62264;
constexpr uint64_t kFSSharedMemoryVersion = 5;
// Prefix of the segment name; the reader name follows it.
constexpr char kFSSharedMemoryPrefix[] = "P11BASETOKE";

// What this layer knows of the block's layout: the version word at offset 0.
struct FSSharedMemoryHeader {
    uint64_t m_version;
};
static_assert(offsetof(FSSharedMemoryHeader, m_version) == 0, "version word first");
static_assert(sizeof(FSSharedMemoryHeader) == 8, "version word is 64 bits");
static_assert(sizeof(FSSharedMemoryHeader) <= kFSSharedMemorySize, "header inside the block");

class CFSSharedMemory : public CLockable {
public:
    // Opens or creates the block of the named token (the reader name). Raises what the named
    // lock raises; a segment that cannot be used leaves the token with a private block.
    explicit CFSSharedMemory(char* name);
    ~CFSSharedMemory() override;
    CFSSharedMemory(const CFSSharedMemory&) = delete;
    CFSSharedMemory& operator=(const CFSSharedMemory&) = delete;

    // The block (never null after construction). No lock is taken: callers hold this object's
    // lock with the guards of Lockable.h while they touch the block.
    CFSTokenSharedMemory* GetTokenSharedMemeory() { return m_tokenBlock; }

    // True when the block is the shared segment, false for a block private to this process.
    bool IsShared() const { return m_segment.IsShared(); }
    // System V id of the segment, -1 when the block is private.
    int SegmentId() const { return m_segment.SegmentId(); }

private:
    CSharedSegment m_segment;
    CFSTokenSharedMemory* m_tokenBlock = nullptr;
};
