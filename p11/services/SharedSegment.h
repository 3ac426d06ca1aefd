#pragma once
// A block of memory that the processes of the user share under a name: a System V segment made
// zero-filled by the first process and attached by the others. A segment that cannot be shared
// safely (another user's, smaller than the block, one that cannot be made or attached, or one
// whose content the owner does not accept) is never used: the block is then private to this
// process, laid out and initialised the same way, and simply not shared.
//
// The owner of a CSharedSegment holds the block's named lock around Open and Close, so that no
// other process opens the segment while it is being set up or removed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class CSharedSegment {
public:
    using Initialise = std::function<void(void* block)>;
    using Usable = std::function<bool(void* block)>; // may also set up an existing block anew

    CSharedSegment() = default;
    ~CSharedSegment();
    CSharedSegment(const CSharedSegment&) = delete;
    CSharedSegment& operator=(const CSharedSegment&) = delete;

    // Attaches or makes the named segment of size bytes; a segment this call made is initialised,
    // an existing one must be usable. Anything else gives a private block. Never throws a
    // ckExcept (std::bad_alloc passes).
    void Open(const std::string& segmentName, std::size_t size, const Initialise& initialise,
              const Usable& usable);
    void OpenPrivate(std::size_t size, const Initialise& initialise);
    // Detaches; as the last process attached, and when the caller holds the block's lock
    // (lockHeld), also removes the segment. A private block is freed. Never throws; false when
    // detaching or removing failed.
    bool Close(bool lockHeld) noexcept;

    void* Block() const { return m_block; }
    bool IsShared() const { return m_shared; }
    int SegmentId() const { return m_segmentId; } // -1 when private

private:
    int m_segmentId = -1;
    void* m_block = nullptr;
    bool m_shared = false;
};
