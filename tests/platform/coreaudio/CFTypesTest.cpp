/*
 * Checks the reference counting and type queries of the small Core Foundation layer. Strings are
 * counted objects that go at their last release, while the two booleans are shared constants that
 * retain and release leave alone. The tests watch this through the live object count, which is
 * shared by the whole process, so each compares it with the value read at its own start.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/coreaudio/CFTypes.h"

namespace {

TEST(CFTypesTest, StringLivesUntilItsLastRelease) {
    const long before = CFLiveObjectCount();
    CFStringRef name = CFStringCreateWithUTF8("Speakers");
    EXPECT_EQ(CFLiveObjectCount(), before + 1);
    EXPECT_EQ(CFGetRetainCount(name), 1);
    EXPECT_EQ(CFRetain(name), name);
    EXPECT_EQ(CFGetRetainCount(name), 2);
    CFRelease(name);
    EXPECT_EQ(CFLiveObjectCount(), before + 1);
    EXPECT_EQ(CFStringGetUTF8(name), "Speakers");
    CFRelease(name);
    EXPECT_EQ(CFLiveObjectCount(), before);
}

TEST(CFTypesTest, StringsKeepTheirTextAndType) {
    // Covers empty text, plain ASCII and multi-byte UTF-8, whose bytes must come back unchanged.
    for (const char* text : {"", "KWAmpDevice", "Haut-parleurs (kwAmp) \xc3\xa9\xe2\x82\xac"}) {
        CFStringRef string = CFStringCreateWithUTF8(text);
        EXPECT_EQ(CFStringGetUTF8(string), text);
        EXPECT_TRUE(CFIsString(string));
        EXPECT_FALSE(CFIsBoolean(string));
        EXPECT_EQ(CFGetTypeID(string), CFTypeID::string);
        CFRelease(string);
    }
}

TEST(CFTypesTest, SharedBooleansAreNeverFreedNorCounted) {
    const long before = CFLiveObjectCount();
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_TRUE(CFIsBoolean(kCFBooleanTrue));
    EXPECT_FALSE(CFIsString(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFTypeID::boolean);
    for (int i = 0; i < 3; ++i) CFRelease(kCFBooleanTrue);  // more releases than retains
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_EQ(CFLiveObjectCount(), before);
}

// Null stands for "no object" throughout: retaining gives null, the count is 0, both type checks
// say no, and the getters fall back to an empty string and false.
TEST(CFTypesTest, NullIsAcceptedEverywhere) {
    EXPECT_EQ(CFRetain(nullptr), nullptr);
    CFRelease(nullptr);
    EXPECT_EQ(CFGetRetainCount(nullptr), 0);
    EXPECT_FALSE(CFIsString(nullptr));
    EXPECT_FALSE(CFIsBoolean(nullptr));
    EXPECT_EQ(CFStringGetUTF8(nullptr), "");
    EXPECT_FALSE(CFBooleanGetValue(nullptr));
}

TEST(CFTypesTest, ReferencesCrossThreads) {
    const long before = CFLiveObjectCount();
    CFStringRef shared = CFStringCreateWithUTF8("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared] {
            // Each retain is paired with a release, so the count must end where it began. A
            // non-atomic count would lose updates with four threads at it, and could free the
            // string early.
            for (int i = 0; i < 10000; ++i) {
                CFRetain(shared);
                CFRelease(shared);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(CFGetRetainCount(shared), 1);
    // The last release may come from any thread.
    CFRetain(shared);
    std::thread([shared] { CFRelease(shared); }).join();
    CFRelease(shared);
    EXPECT_EQ(CFLiveObjectCount(), before);
}

}  // namespace
