#pragma once
// Error objects: a domain, an integer code and a localized description.
// The system's own failing operations (the controller's start and its set-up
// steps) throw an Error; the platform's calls named "...AndReturnError", and
// the few that may fail without it mattering, hand one back instead.

#include <stdexcept>
#include <string>

class Error : public std::exception {
public:
    Error(std::string domain, long code, std::string localizedDescription);

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return localizedDescription_; }

    // The printed form, as a log line shows an error:
    // Error Domain=<domain> Code=<code> "<localized description>"
    std::string description() const;

    const char* what() const noexcept override { return localizedDescription_.c_str(); }

private:
    std::string domain_;
    long code_;
    std::string localizedDescription_;
};
