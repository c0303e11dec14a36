#pragma once
// Counts the C allocator's calls (malloc, calloc, realloc, aligned_alloc,
// posix_memalign, free) made on the threads that ask for it; operator new
// and the libraries' own allocations all end there. A program that links
// kwamp_heap_counting has those entry points replaced by counting ones that
// forward to the C library. The sanitizers own the allocator: under them
// nothing is replaced and KWAMP_HEAP_COUNTING is 0.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KWAMP_HEAP_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KWAMP_HEAP_COUNTING 0
#endif
#endif
#ifndef KWAMP_HEAP_COUNTING
#define KWAMP_HEAP_COUNTING 1
#endif

namespace kwamptest {

// Turns counting on or off for the calling thread only.
void countHeapCallsOnThisThread(bool on);
// The heap calls of counting threads since the last reset.
long countedHeapCalls();
void resetCountedHeapCalls();

}  // namespace kwamptest
