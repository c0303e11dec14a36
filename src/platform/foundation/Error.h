#pragma once
// Error objects: a domain, an integer code and a localized description.
// Operations that can fail throw an Error; nothing else in the system throws.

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
