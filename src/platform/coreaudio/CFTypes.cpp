// Strings are freed when their last reference is released; the two shared
// booleans are immortal, so retaining and releasing them does nothing.

#include "platform/coreaudio/CFTypes.h"

#include <limits>

namespace {

std::atomic<long> liveObjects{0};

constinit const CFBooleanObject trueObject{true};
constinit const CFBooleanObject falseObject{false};

}  // namespace

const CFBooleanRef kCFBooleanTrue = &trueObject;
const CFBooleanRef kCFBooleanFalse = &falseObject;

CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr && !object->immortal_) object->references_.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    if (object == nullptr || object->immortal_) return;
    // The release that frees must see every write made under the other references.
    if (object->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete static_cast<CFStringRef>(object);  // strings are the only mortal objects
        liveObjects.fetch_sub(1, std::memory_order_relaxed);
    }
}

CFTypeID CFGetTypeID(CFTypeRef object) { return object != nullptr ? object->type_ : CFTypeID{}; }

long CFGetRetainCount(CFTypeRef object) {
    if (object == nullptr) return 0;
    if (object->immortal_) return std::numeric_limits<long>::max();
    return object->references_.load(std::memory_order_relaxed);
}

CFStringRef CFStringCreateWithUTF8(const std::string& text) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
    return new CFStringObject(text);
}

std::string CFStringGetUTF8(CFStringRef string) { return string != nullptr ? string->text_ : std::string(); }

bool CFIsString(CFTypeRef object) { return CFGetTypeID(object) == CFTypeID::string; }

bool CFBooleanGetValue(CFBooleanRef boolean) { return boolean != nullptr && boolean->value_; }

bool CFIsBoolean(CFTypeRef object) { return CFGetTypeID(object) == CFTypeID::boolean; }

long CFLiveObjectCount() { return liveObjects.load(std::memory_order_relaxed); }
