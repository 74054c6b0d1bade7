#include "MirelanePlatform/base/SysError.h"

#include <cerrno>
#include <cstring>

namespace mirelane {

std::string SysError::message() const {
    if (code == 0) return what;
    return what + ": " + std::strerror(code);
}

SysError SysError::fromErrno(std::string what) {
    return SysError{errno, std::move(what)};
}

}  // namespace mirelane
