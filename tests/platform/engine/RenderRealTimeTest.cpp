// The render path allocates nothing and takes no lock: the C allocator and
// the pthread lock entry points are interposed in this program and count the
// calls made on a thread while it runs the engine's I/O procedure. A
// decorating server marks those calls by wrapping every I/O procedure the
// engine registers. The sanitizers own the allocator, so under them the test
// is skipped.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "EngineFixture.h"
#include "platform/coreaudio/AudioServer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KWAMP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KWAMP_SANITIZED 1
#endif

#ifndef KWAMP_SANITIZED
namespace {

thread_local bool inRender = false;
std::atomic<long> renderHeapCalls{0};
std::atomic<long> renderLocks{0};

void countHeapCall() {
    if (inRender) renderHeapCalls.fetch_add(1, std::memory_order_relaxed);
}
void countLock() {
    if (inRender) renderLocks.fetch_add(1, std::memory_order_relaxed);
}

template <typename Fn>
Fn next(std::atomic<Fn>& cache, const char* name) {
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    countHeapCall();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    countHeapCall();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    countHeapCall();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    countHeapCall();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** p, size_t alignment, size_t n) {
    countHeapCall();
    *p = __libc_memalign(alignment, n);
    return *p != nullptr ? 0 : 12;  // ENOMEM
}
void free(void* p) {
    if (p != nullptr) countHeapCall();
    __libc_free(p);
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwlockFn = int (*)(pthread_rwlock_t*);
std::atomic<MutexFn> nextMutexLock{nullptr};
std::atomic<MutexFn> nextMutexTrylock{nullptr};
std::atomic<RwlockFn> nextRdlock{nullptr};
std::atomic<RwlockFn> nextWrlock{nullptr};

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    countLock();
    return next(nextMutexLock, "pthread_mutex_lock")(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    countLock();
    return next(nextMutexTrylock, "pthread_mutex_trylock")(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    countLock();
    return next(nextRdlock, "pthread_rwlock_rdlock")(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    countLock();
    return next(nextWrlock, "pthread_rwlock_wrlock")(lock);
}
}

namespace enginetest {
namespace {

// Forwards everything to the simulated server; the I/O procedures it
// registers run with `inRender` set.
class MarkingServer final : public AudioServer {
public:
    explicit MarkingServer(std::shared_ptr<AudioServer> inner) : inner_(std::move(inner)) {}

    std::atomic<int64_t> cycles{0};

    bool hasProperty(AudioObjectID o, const AudioObjectPropertyAddress& a) override { return inner_->hasProperty(o, a); }
    OSStatus getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                                 uint32_t& size) override {
        return inner_->getPropertyDataSize(o, a, qs, q, size);
    }
    OSStatus getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                             uint32_t& size, void* data) override {
        return inner_->getPropertyData(o, a, qs, q, size, data);
    }
    OSStatus setPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, uint32_t qs, const void* q,
                             uint32_t size, const void* data) override {
        return inner_->setPropertyData(o, a, qs, q, size, data);
    }
    OSStatus addPropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue* queue,
                                 AudioObjectPropertyListenerBlock l) override {
        return inner_->addPropertyListener(o, a, queue, std::move(l));
    }
    OSStatus removePropertyListener(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue* queue,
                                    const AudioObjectPropertyListenerBlock& l) override {
        return inner_->removePropertyListener(o, a, queue, l);
    }
    OSStatus createProcessTap(const CATapDescription& d, AudioObjectID& id) override {
        return inner_->createProcessTap(d, id);
    }
    OSStatus destroyProcessTap(AudioObjectID id) override { return inner_->destroyProcessTap(id); }
    OSStatus createAggregateDevice(const CFDictionary& d, AudioObjectID& id) override {
        return inner_->createAggregateDevice(d, id);
    }
    OSStatus destroyAggregateDevice(AudioObjectID id) override { return inner_->destroyAggregateDevice(id); }
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override {
        wrapped_.push_back(std::make_unique<Wrapped>(Wrapped{proc, clientData, this}));
        return inner_->createIOProcID(device, &marked, wrapped_.back().get(), outProcID);
    }
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return inner_->destroyIOProcID(device, procID);
    }
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return inner_->deviceStart(device, procID);
    }
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override {
        return inner_->deviceStop(device, procID);
    }

private:
    struct Wrapped {
        AudioDeviceIOProc proc;
        void* clientData;
        MarkingServer* server;
    };

    static OSStatus marked(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                           const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                           void* clientData) {
        auto* w = static_cast<Wrapped*>(clientData);
        w->server->cycles.fetch_add(1, std::memory_order_relaxed);
        inRender = true;
        OSStatus status = w->proc(device, now, input, inputTime, output, outputTime, w->clientData);
        inRender = false;
        return status;
    }

    std::shared_ptr<AudioServer> inner_;
    std::vector<std::unique_ptr<Wrapped>> wrapped_;
};

TEST_F(EngineTest, RenderMakesNoHeapCallsAndTakesNoLockInSteadyState) {
    // The counters see a heap call and a lock taken while marked.
    inRender = true;
    auto probe = std::make_unique<int>(1);
    {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    inRender = false;
    ASSERT_GT(renderHeapCalls.exchange(0), 0);
    ASSERT_GT(renderLocks.exchange(0), 0);

    auto marking = std::make_shared<MarkingServer>(server);
    AudioServer::install(marking);
    // A device at another rate makes the output node convert as well; the
    // limiter works on the loud tone the mixer makes; a stereo device takes
    // the chain's channels as rendered, others have them mapped.
    struct Row {
        double deviceRate;
        bool limiter;
        uint32_t channels;
    };
    for (const Row row : {Row{48000.0, false, 2}, Row{44100.0, false, 2}, Row{48000.0, true, 2},
                          Row{44100.0, true, 2}, Row{48000.0, false, 1}, Row{44100.0, true, 4}}) {
        SCOPED_TRACE(::testing::Message() << "device at " << row.deviceRate << (row.limiter ? ", limiter" : "")
                                          << ", " << row.channels << " channels");
        AudioObjectID device = addDevice(row.deviceRate, row.channels);
        ToneSource source;
        Graph g;
        if (row.limiter) g.limiter = std::make_shared<AVAudioUnitPeakLimiter>();
        g.build(device, 48000.0, source);
        ASSERT_FALSE(g.start());
        advance(0.3);

        renderHeapCalls = 0;
        renderLocks = 0;
        int64_t cycles = marking->cycles.load();
        g.varispeed->setRate(1.002f);
        g.mixer->setOutputVolume(4.0f);
        advance(0.2);
        g.varispeed->setRate(0.91875f);
        g.mixer->setPan(-0.5f);
        advance(0.2);
        // Two gains in a row: the second cannot fold into the first's pass.
        g.engine->mainMixerNode().setOutputVolume(0.5f);
        advance(0.2);
        g.engine->reset();
        advance(0.2);
        EXPECT_EQ(renderHeapCalls.load(), 0);
        EXPECT_EQ(renderLocks.load(), 0);
        EXPECT_GT(marking->cycles.load() - cycles, 50);
        EXPECT_EQ(source.starts.load(), 2);
        g.engine->stop();
    }
    AudioServer::install(server);
}

}  // namespace
}  // namespace enginetest

#else

TEST(EngineRealTimeTest, RenderMakesNoHeapCallsAndTakesNoLockInSteadyState) { GTEST_SKIP() << "the sanitizers own the allocator"; }

#endif
