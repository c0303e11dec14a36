#pragma once
// RingBuffer carries captured audio from its one writer (the capture I/O
// thread) to its readers (the render thread; the statistics line reads only
// the bounds). It is addressed by absolute sample positions, not indices:
// position p lives in slot p % capacity of every channel's block.
//
// Invariant after every completed write: 0 <= start <= end,
// end - start <= capacity, and every slot of a position in [start, end) holds
// the samples written at that position, or zeros where a gap was cleared, in
// every channel the writes supplied (a channel a write does not supply keeps
// the slot's earlier contents).
//
// Concurrency: only `Bounds` is guarded, by a spin lock held for a load or a
// store of the pair and never during a copy. A write first publishes interim
// bounds that exclude the slots it is about to overwrite and publishes its
// new end only after the copy, so a reader that snapshots the bounds between
// those steps never copies a slot being written. A write takes the lock four
// times, a read once. Nothing here allocates after construction or makes a
// system call; each channel is copied or cleared in at most two runs, one on
// either side of the storage's end.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/SpinLock.h"
#include "platform/coreaudio/CoreAudioTypes.h"

class RingBuffer {
public:
    struct Bounds {
        int64_t start = 0;  // first position held
        int64_t end = 0;    // one past the last position held

        friend bool operator==(const Bounds&, const Bounds&) = default;
    };

    // An empty ring ({0, 0}) of zeroed blocks. A capacity below 1 is raised to
    // 1; a negative channel count aborts.
    RingBuffer(int64_t channelCount, int64_t capacityFrames);
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Writes `frameCount` frames at position `start`: sources[c] feeds ring
    // channel c for c below min(channels, sources.size()); each source holds
    // at least `frameCount` samples. A block that starts before the current
    // end gives up everything held before it; a gap after the current end is
    // cleared. Writes of fewer than 1 or more than `capacity` frames, or at a
    // negative position (or one whose end would overflow), change nothing.
    void writeDeinterleaved(std::span<const float* const> sources, int64_t frameCount, int64_t start);

    // As writeDeinterleaved, from `frameCount` frames of `sourceChannels`
    // interleaved samples each: ring channel c takes element
    // i * sourceChannels + c for frame i, for c below min(channels,
    // sourceChannels).
    void writeInterleaved(const float* source, int64_t frameCount, int64_t sourceChannels, int64_t start);

    // Fills frames [0, to - from) of every buffer of `into` (one Float32
    // channel per buffer, mDataByteSize / 4 frames long) with the window
    // [from, to): what the ring holds is copied, everything else is zero.
    // A negative `from` is raised to 0, the window keeping its length. An
    // empty or reversed window touches nothing. Buffers without data are
    // skipped; nothing is written past a buffer's end. Always returns 0.
    int64_t read(AudioBufferList* into, int64_t from, int64_t to);

    // A copy of the bounds, taken under the lock.
    Bounds currentBoundsForDiagnostics() const;

    const int64_t channels;
    const int64_t capacity;

private:
    // The lock and the pair it guards share one cell of their own, on a cache
    // line apart from the sample blocks.
    struct alignas(64) LockedBounds {
        mutable SpinLock lock;
        Bounds value;
    };

    Bounds loadBounds() const;
    void storeBounds(Bounds bounds);
    int64_t slot(int64_t position) const { return position % capacity; }

    // Splits the interim step and the publication around a copy of
    // `frameCount` frames at `start`; `copy(slot, from, count)` fills `count`
    // slots from slot `slot` with the block's frames [from, from + count).
    template <typename Copy>
    void write(int64_t frameCount, int64_t start, Copy&& copy);

    // Clears `count` slots from slot `offset` in every channel.
    void zeroRing(int64_t offset, int64_t count);
    // Clears frames [offset, offset + count) of every buffer with data, each
    // clipped to the buffer's length.
    static void zeroABL(AudioBufferList* list, int64_t offset, int64_t count);

    std::vector<std::unique_ptr<float[]>> storage;
    const std::unique_ptr<LockedBounds> boundsLock;
};
