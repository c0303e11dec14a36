/*
 * Checks that connecting to a PulseAudio server that does not exist throws an Error with the right
 * domain, a non-zero code and a known message prefix. A scope guard redirects PULSE_SERVER first
 * and restores it even when connect throws.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/pulse/PulseAudioServer.h"

namespace {

// Points libpulse at a server that is not there, for the length of the scope.
class NoServer {
public:
    NoServer() {
        if (const char* value = std::getenv("PULSE_SERVER")) saved_ = value;
        setenv("PULSE_SERVER", "unix:/nonexistent/kwamp-test/native", 1);
    }
    ~NoServer() {
        if (saved_) {
            setenv("PULSE_SERVER", saved_->c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
    }

private:
    // Empty when the variable was not set, so the destructor unsets it instead of leaving an empty
    // value.
    std::optional<std::string> saved_;
};

TEST(PulseConnect, NoServerIsAnErrorNotAHangOrASpawnedServer) {
    NoServer none;
    try {
        pulse::PulseAudioServer::connect("kwAmp test");
        FAIL() << "connected to a server that does not exist";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "kwamp.pulse");
        EXPECT_NE(error.code(), 0);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.localizedDescription().rfind("kwamp: no sound server: ", 0), 0u)
            << error.localizedDescription();
    }
}

}  // namespace
