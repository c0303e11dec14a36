#pragma once
// Counts the pthread mutex and rwlock locks taken on the threads that ask for
// it. std::mutex, std::recursive_mutex, std::shared_mutex, condition
// variables and the allocator's slow paths all end in those entry points; a
// program that links kwamp_lock_counting has them replaced by counting ones
// that forward to the C library (or to a sanitizer's interceptors before it).

namespace kwamptest {

// Turns counting on or off for the calling thread only.
void countLocksOnThisThread(bool on);
// The locks taken by counting threads since the last reset.
long countedLocks();
void resetCountedLocks();

}  // namespace kwamptest
