#include <gtest/gtest.h>

#include <string>

#include "device/CA.h"
#include "device/FourCC.h"

namespace {

struct FourCCCase {
    std::string text;
    uint32_t code;
};

TEST(FourCCTest, PacksTheFirstFourUTF8BytesMostSignificantFirst) {
    const FourCCCase cases[] = {
        {"shwn", 0x7368776Eu},        {"kwan", 0x6B77616Eu}, {"ab", 0x6162u}, {"", 0u},
        {"dOutX", 0x644F7574u},        // bytes after the fourth are ignored
        {"\xC3\xA9", 0xC3A9u},         // é contributes its two UTF-8 bytes
        {"abc\xC3\xA9", 0x616263C3u},  // the four-byte limit cuts a character in two
    };
    for (const FourCCCase& c : cases) {
        EXPECT_EQ(fourCC(c.text), c.code) << '"' << c.text << '"';
    }
}

TEST(FourCCTest, VirtualDeviceAddressesAreGlobalMainElement) {
    EXPECT_EQ(shownAddress, (AudioObjectPropertyAddress{0x7368776Eu, kAudioObjectPropertyScopeGlobal, 0}));
    EXPECT_EQ(customNameAddress, (AudioObjectPropertyAddress{0x6B77616Eu, kAudioObjectPropertyScopeGlobal, 0}));
}

}  // namespace
