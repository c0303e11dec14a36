#pragma once
// What a backend's property exchanges, for its size checks: fixed shapes have
// one size; lists grow with what they hold (fixedSize gives 0 for them).

#include <cstdint>

#include "platform/coreaudio/CoreAudioTypes.h"

enum class PropertyShape { u32, f32, f64, reference, format, idList, bufferList };

struct PropertyKind {
    PropertyShape shape;
    bool settable;
};

constexpr uint32_t fixedSize(PropertyShape shape) {
    switch (shape) {
        case PropertyShape::u32:
        case PropertyShape::f32:
            return 4;
        case PropertyShape::f64:
        case PropertyShape::reference:
            return 8;
        case PropertyShape::format:
            return sizeof(AudioStreamBasicDescription);
        case PropertyShape::idList:
        case PropertyShape::bufferList:
            return 0;
    }
    return 0;
}
