#pragma once
// fourCC turns a short text into a four-character code: the first byte of the
// text ends up in the most significant byte of the code that four bytes give.
// Only the first four UTF-8 bytes count, so shorter texts are right-aligned
// ("ab" is 0x6162), the empty text is 0, and a multi-byte character may be
// cut at the fourth byte.

#include <cstdint>
#include <string_view>

constexpr uint32_t fourCC(std::string_view text) {
    uint32_t code = 0;
    for (size_t i = 0; i < text.size() && i < 4; ++i) {
        code = (code << 8) | static_cast<uint32_t>(static_cast<unsigned char>(text[i]));
    }
    return code;
}
