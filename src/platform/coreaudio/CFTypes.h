#pragma once
// A small model of the reference-counted objects that the property API
// exchanges as 8-byte references: strings and booleans. A reference that a
// Create function or a property read returns is owned by the caller, who
// releases it with CFRelease. The two shared booleans are never freed.
// Reference counts are atomic: references may cross threads.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct CFObject;
using CFTypeRef = const CFObject*;
struct CFStringObject;
using CFStringRef = const CFStringObject*;
struct CFBooleanObject;
using CFBooleanRef = const CFBooleanObject*;

enum class CFTypeID : uint32_t { string = 1, boolean = 2 };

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
