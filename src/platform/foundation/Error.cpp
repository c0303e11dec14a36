/*
 * Builds an error by moving its two strings into place, and joins all three parts into text on
 * request.
 */
#include "platform/foundation/Error.h"

#include <utility>

Error::Error(std::string domain, long code, std::string localizedDescription)
    : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

std::string Error::description() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription_ + "\"";
}
