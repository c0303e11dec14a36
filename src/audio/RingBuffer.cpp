/*
 * Each write shrinks the published bounds first, then clears any gap and copies the block, and
 * only then publishes the new end; a read takes one snapshot of the bounds and copies just the
 * part of its window that lies inside them. Both writing methods share one template, which does
 * the bounds work and the split at the storage's end, and pass it a lambda that moves the samples.
 * Reading zeroes whatever part of the window the snapshot does not cover, so a caller gets silence
 * there instead of stale slots.
 */
#include "audio/RingBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

// Longer than any buffer can be (mDataByteSize / 4 < 2^30 frames), so
// limiting a window to it changes nothing a caller can see, while the window
// arithmetic stays far from overflow.
constexpr int64_t kLongestWindow = int64_t{1} << 32;

int64_t framesIn(const AudioBuffer& buffer) { return buffer.mDataByteSize / 4; }

size_t bytesOf(int64_t samples) { return static_cast<size_t>(samples) * sizeof(float); }

}  // namespace

// The capacity is kept at 1 or more because slot() takes positions modulo it, and a zero would
// divide by zero.
RingBuffer::RingBuffer(int64_t channelCount, int64_t capacityFrames)
    : channels(channelCount),
      capacity(std::max<int64_t>(capacityFrames, 1)),
      boundsLock(std::make_unique<LockedBounds>()) {
    // This has to come before the reserve below, where a negative count cast to size_t would
    // become an enormous request.
    if (channelCount < 0) {
        std::fprintf(stderr, "RingBuffer: negative channel count %lld\n", static_cast<long long>(channelCount));
        std::abort();
    }
    storage.reserve(static_cast<size_t>(channels));
    for (int64_t c = 0; c < channels; ++c) {
        storage.push_back(std::make_unique<float[]>(static_cast<size_t>(capacity)));  // zeroed
    }
}

RingBuffer::Bounds RingBuffer::loadBounds() const {
    const std::lock_guard<SpinLock> hold(boundsLock->lock);
    return boundsLock->value;
}

void RingBuffer::storeBounds(Bounds bounds) {
    const std::lock_guard<SpinLock> hold(boundsLock->lock);
    boundsLock->value = bounds;
}

RingBuffer::Bounds RingBuffer::currentBoundsForDiagnostics() const { return loadBounds(); }

template <typename Copy>
void RingBuffer::write(int64_t frameCount, int64_t start, Copy&& copy) {
    // The end is tested by subtracting from the maximum, since computing start + frameCount first
    // could itself overflow.
    if (frameCount < 1 || frameCount > capacity || start < 0 ||
        start > std::numeric_limits<int64_t>::max() - frameCount) {
        return;
    }
    const int64_t newEnd = start + frameCount;

    const Bounds held = loadBounds();
    Bounds interim;
    if (start < held.end) {
        interim = {start, start};  // a step back, a repeat or an overlap: give up everything held
    } else if (newEnd - held.start <= capacity) {
        interim = held;
    } else {
        // With capacity 8 and [0, 6) held, writing 4 frames at 6 gives newEnd 10 and oldest 2, so
        // [2, 6) stays readable while slots 6, 7, 0 and 1 are filled. Writing 4 frames at 20
        // instead gives oldest 16, past the held end; the max then makes the interim range empty
        // at 16, and only 16 to 19 need clearing.
        const int64_t oldest = newEnd - capacity;
        interim = {oldest, std::max(held.end, oldest)};
    }
    // This must precede the clearing and the copy: a snapshot taken from here on leaves out the
    // slots they change.
    storeBounds(interim);

    // A gap is shorter than the capacity (the block is at least one frame),
    // so it spans at most the two runs on either side of the storage's end.
    if (interim.end < start) {
        const int64_t a = slot(interim.end);
        const int64_t b = slot(start);
        if (a < b) {
            zeroRing(a, b - a);
        } else {
            zeroRing(a, capacity - a);
            zeroRing(0, b);
        }
    }

    const int64_t s = slot(start);
    const int64_t e = slot(newEnd);
    // A block of exactly the capacity has s equal to e and takes the wrapping branch, which fills
    // every slot once. When e is 0 the second copy has a count of zero and does nothing.
    if (s < e) {
        copy(s, 0, frameCount);
    } else {
        const int64_t k = capacity - s;
        copy(s, 0, k);
        copy(0, k, e);
    }

    // Publish the new end with the start that stands now; with one writer
    // that is the interim start.
    const int64_t publishedStart = loadBounds().start;
    storeBounds({publishedStart, newEnd});
}

void RingBuffer::writeDeinterleaved(std::span<const float* const> sources, int64_t frameCount, int64_t start) {
    const size_t n = std::min(static_cast<size_t>(channels), sources.size());
    write(frameCount, start, [&](int64_t toSlot, int64_t fromFrame, int64_t count) {
        for (size_t c = 0; c < n; ++c) {
            std::memmove(storage[c].get() + toSlot, sources[c] + fromFrame, bytesOf(count));
        }
    });
}

void RingBuffer::writeInterleaved(const float* source, int64_t frameCount, int64_t sourceChannels, int64_t start) {
    const int64_t n = std::min(channels, sourceChannels);
    write(frameCount, start, [&](int64_t toSlot, int64_t fromFrame, int64_t count) {
        for (int64_t c = 0; c < n; ++c) {
            float* to = storage[static_cast<size_t>(c)].get() + toSlot;
            const float* from = source + fromFrame * sourceChannels + c;
            for (int64_t i = 0; i < count; ++i) {
                to[i] = from[i * sourceChannels];
            }
        }
    });
}

int64_t RingBuffer::read(AudioBufferList* into, int64_t from, int64_t to) {
    if (into == nullptr || to <= from) {
        return 0;
    }
    // Subtracting as unsigned gives the true length even where a signed to - from would overflow,
    // as with a very low `from`.
    const uint64_t requested = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    const int64_t n = static_cast<int64_t>(std::min<uint64_t>(requested, kLongestWindow));
    const int64_t f = std::max<int64_t>(from, 0);
    const int64_t t = f > std::numeric_limits<int64_t>::max() - n ? std::numeric_limits<int64_t>::max() : f + n;

    const Bounds held = loadBounds();
    const int64_t lo = std::max(held.start, f);
    const int64_t hi = std::min(held.end, t);
    // An empty ring ends here too, as does a window wholly before or after what is held.
    if (hi <= lo) {
        zeroABL(into, 0, n);
        return 0;
    }
    // Window-relative: frames [0, lead) lie before what is held, [lead,
    // lead + avail) are held, [lead + avail, n) lie after it.
    const int64_t lead = lo - f;
    const int64_t avail = hi - lo;
    if (lead >= 1) {
        zeroABL(into, 0, lead);
    }
    if (lead + avail < n) {
        zeroABL(into, lead + avail, n - (lead + avail));
    }

    const int64_t s = slot(lo);
    const int64_t e = slot(hi);
    // With capacity 8 and held frames 6 to 9 wanted, s is 6 and e is 2, so k is 2: two frames come
    // from slots 6 and 7, and the second run takes two from slot 0.
    const int64_t k = s < e ? avail : capacity - s;  // frames of the first run
    for (uint32_t b = 0; b < into->mNumberBuffers; ++b) {
        AudioBuffer& buffer = into->buffer(b);
        if (buffer.mData == nullptr) {
            continue;
        }
        float* out = static_cast<float*>(buffer.mData);
        const int64_t length = framesIn(buffer);
        const float* channel = b < channels ? storage[b].get() : nullptr;
        const auto run = [&](int64_t frame, int64_t fromSlot, int64_t count) {
            // The remaining length turns negative when the buffer ends before `frame`, which the
            // next test catches before any pointer is used.
            count = std::min(count, length - frame);
            if (count <= 0) {
                return;
            }
            if (channel != nullptr) {
                std::memmove(out + frame, channel + fromSlot, bytesOf(count));
            } else {
                std::memset(out + frame, 0, bytesOf(count));
            }
        };
        run(lead, s, k);
        // An e of 0 means the held part stops exactly at the storage's end, so the first run was
        // all of it.
        if (s >= e && e > 0) {
            run(lead + k, 0, e);
        }
    }
    return 0;
}

void RingBuffer::zeroRing(int64_t offset, int64_t count) {
    if (count <= 0) {
        return;
    }
    for (const auto& block : storage) {
        std::memset(block.get() + offset, 0, bytesOf(count));
    }
}

void RingBuffer::zeroABL(AudioBufferList* list, int64_t offset, int64_t count) {
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
        AudioBuffer& buffer = list->buffer(b);
        if (buffer.mData == nullptr) {
            continue;
        }
        // A buffer that ends at or before `offset` gives m below 1 and is left alone.
        const int64_t m = std::min(framesIn(buffer) - offset, count);
        if (m >= 1) {
            std::memset(static_cast<float*>(buffer.mData) + offset, 0, bytesOf(m));
        }
    }
}
