#pragma once
// A small model of the reference-counted objects that the property API
// exchanges as 8-byte references: strings and booleans. A reference that a
// Create function or a property read returns is owned by the caller, who
// releases it with CFRelease. The two shared booleans are never freed.
// Reference counts are atomic: references may cross threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

enum class CFTypeID : uint32_t { string = 1, boolean = 2 };

// The object types are complete here only so that a string or Boolean
// reference converts to a CFTypeRef; their state is reached through the
// functions below alone.
struct CFObject {
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

protected:
    constexpr CFObject(CFTypeID type, bool immortal) : type_(type), immortal_(immortal) {}
    ~CFObject() = default;

private:
    friend const CFObject* CFRetain(const CFObject*);
    friend void CFRelease(const CFObject*);
    friend CFTypeID CFGetTypeID(const CFObject*);
    friend long CFGetRetainCount(const CFObject*);

    const CFTypeID type_;
    const bool immortal_;
    mutable std::atomic<long> references_{1};
};
using CFTypeRef = const CFObject*;

struct CFStringObject final : CFObject {
private:
    explicit CFStringObject(std::string text) : CFObject(CFTypeID::string, false), text_(std::move(text)) {}
    friend const CFStringObject* CFStringCreateWithUTF8(const std::string&);
    friend std::string CFStringGetUTF8(const CFStringObject*);
    friend void CFRelease(const CFObject*);

    const std::string text_;
};
using CFStringRef = const CFStringObject*;

struct CFBooleanObject final : CFObject {
    // Only the two shared Booleans exist.
    explicit constexpr CFBooleanObject(bool value) : CFObject(CFTypeID::boolean, true), value_(value) {}

private:
    friend bool CFBooleanGetValue(const CFBooleanObject*);

    const bool value_;
};
using CFBooleanRef = const CFBooleanObject*;

CFTypeRef CFRetain(CFTypeRef object);   // returns the object; null is allowed
void CFRelease(CFTypeRef object);       // null is allowed
CFTypeID CFGetTypeID(CFTypeRef object);
long CFGetRetainCount(CFTypeRef object);

CFStringRef CFStringCreateWithUTF8(const std::string& text);
std::string CFStringGetUTF8(CFStringRef string);
bool CFIsString(CFTypeRef object);  // false for null

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
bool CFBooleanGetValue(CFBooleanRef boolean);
bool CFIsBoolean(CFTypeRef object);  // false for null

// Live objects not yet freed (the two shared booleans excluded): tests check
// that every reference handed out was released.
long CFLiveObjectCount();

// The description dictionary of an aggregate device: text keys; values are a
// text, a Boolean, or a list of dictionaries of texts ({"uid": ...}).
using CFSubDictionary = std::map<std::string, std::string>;
using CFDictionaryValue = std::variant<std::string, bool, std::vector<CFSubDictionary>>;
using CFDictionary = std::map<std::string, CFDictionaryValue>;
