#pragma once

#include <expected>
#include <string>

namespace mirelane {

// An environment failure (a file, a socket, a child process) as a value.
struct SysError {
    int code = 0;         // errno where there is one, 0 otherwise
    std::string what;     // what was being done, e.g. "open /x/y"

    std::string message() const;  // "open /x/y: No such file or directory"
    static SysError fromErrno(std::string what);  // takes the current errno
};

template <class T>
using SysResult = std::expected<T, SysError>;

}  // namespace mirelane
