/*
 * Gives the front, the backends and the audio path one vocabulary for property addresses, sample
 * buffers, time stamps, stream formats and status codes. A property call names its target by
 * object ID and address, and the selector decides which record or scalar fills the bytes
 * exchanged. Samples travel separately, in buffer lists that I/O procedures receive next to time
 * stamps. The records own nothing, so whoever supplies a data pointer must keep its memory alive.
 */
#pragma once
// The audio records and codes that the audio server and the audio path
// exchange. The layouts are fixed: buffer lists are a count followed by that
// many buffers, and a stream description is 40 bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

using OSStatus = int32_t;
using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using FourCharCode = uint32_t;

// A four-character code with the first character in the most significant byte.
constexpr FourCharCode fourCharCode(const char (&code)[5]) {
    // Going through unsigned char keeps a character above 0x7F from sign-extending over the higher
    // bytes. "stop" gives 0x73746F70. The parameter takes four characters plus the terminator, so
    // a literal of another length does not compile.
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;

    // Equality needs all three fields to match; no value acts as a wildcard, so one selector in
    // global and in output scope makes two different addresses.
    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

struct AudioBuffer {
    uint32_t mNumberChannels;
    // Counts bytes, not frames: 512 Float32 frames of one channel take 2048.
    uint32_t mDataByteSize;
    void* mData;
};

// A count of buffers followed by that many buffers. Lists of more than one
// buffer live in storage of AudioBufferList::byteSize(n) bytes (see
// AudioBufferListStorage); buffer(i) reaches any of them.
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];

    static constexpr size_t byteSize(uint32_t buffers) {
        // With 8-byte pointers, two buffers need 8 + 2 * 16 = 40 bytes. Zero buffers still get 24,
        // as for one, because the storage constructs a whole AudioBufferList, first buffer
        // included.
        return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers > 0 ? buffers : 1);
    }
    // Does not check i against mNumberBuffers; the caller keeps it in range.
    AudioBuffer& buffer(uint32_t i) { return all()[i]; }
    const AudioBuffer& buffer(uint32_t i) const { return all()[i]; }

private:
    AudioBuffer* all() {
        // Starts from the list's own address because mBuffers is declared with one element, and
        // indexing that array further would be undefined even where the storage is longer.
        return reinterpret_cast<AudioBuffer*>(reinterpret_cast<char*>(this) + offsetof(AudioBufferList, mBuffers));
    }
    const AudioBuffer* all() const {
        return reinterpret_cast<const AudioBuffer*>(reinterpret_cast<const char*>(this) +
                                                    offsetof(AudioBufferList, mBuffers));
    }
};

// Owned storage for a buffer list of any number of buffers (the buffers'
// data is not owned). Allocates once, at construction.
class AudioBufferListStorage {
public:
    explicit AudioBufferListStorage(uint32_t buffers);
    AudioBufferList* get() { return list_; }
    const AudioBufferList* get() const { return list_; }
    AudioBufferList* operator->() { return list_; }

private:
    // Must stay declared before list_: members initialize in declaration order, and list_ is built
    // inside these bytes.
    std::unique_ptr<std::byte[]> bytes_;
    AudioBufferList* list_;
};

enum : uint32_t {
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
};

struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    // Tells which of the fields above hold meaningful values; test the bit before using the field.
    uint32_t mFlags;
    uint32_t mReserved;
};

struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    // Interleaved stereo Float32 has 8 bytes per frame; with the non-interleaved flag the figure
    // covers one channel's buffer, so 4.
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
// Flags combine by OR: packed, non-interleaved, little-endian Float32 is 1 + 8 + 32 = 41.
enum : uint32_t {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

// Status codes.
constexpr OSStatus kAudioHardwareNoError = 0;
// These codes start with an ASCII character, so they come out positive; detect failure by
// comparing with kAudioHardwareNoError, not by sign.
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCharCode("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCharCode("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(fourCharCode("!dat"));
constexpr OSStatus kAudio_ParamError = -50;

// Objects, scopes and elements.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Selectors.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = fourCharCode("uidd");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
// The trailing space is part of the code.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCharCode("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCharCode("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourCharCode("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCharCode("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = fourCharCode("volm");
constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = fourCharCode("mute");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = fourCharCode("sfmt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourCharCode("tuid");
