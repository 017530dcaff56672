#pragma once
// The error base of the system: every error a caller may catch and show carries
// a message meant for the user (the platform shows it in an alert).
#include <stdexcept>
#include <string>

namespace rtl {

class Exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A text that is not what a conversion expects, e.g. "'abc' is not a valid integer value".
class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

}  // namespace rtl
