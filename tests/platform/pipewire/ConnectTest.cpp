#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/pipewire/PipeWireServer.h"

namespace {

// Points libpipewire at a server that is not there, for the length of the scope.
class NoServer {
public:
    NoServer() {
        for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
        }
        setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/kwamp-test", 1);
        setenv("XDG_RUNTIME_DIR", "/nonexistent/kwamp-test", 1);
        setenv("PIPEWIRE_REMOTE", "pipewire-kwamp-test", 1);
    }
    ~NoServer() {
        for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
            auto found = saved_.find(name);
            if (found != saved_.end()) {
                setenv(name, found->second.c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

private:
    std::map<std::string, std::string> saved_;
};

// The process entry falls back to the libpulse backend on this error, or
// ends with it when the native backend was asked for: it must come at once.
TEST(PipeWireConnect, NoServerIsAnErrorNotAHang) {
    NoServer none;
    try {
        pipewire::PipeWireServer::connect("kwAmp test");
        FAIL() << "connected to a server that does not exist";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "kwamp.pipewire");
        EXPECT_NE(error.code(), 0);
        EXPECT_EQ(error.localizedDescription().rfind("kwamp: no PipeWire server: ", 0), 0u)
            << error.localizedDescription();
    }
}

}  // namespace
