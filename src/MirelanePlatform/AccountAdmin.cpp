#include "MirelanePlatform/AccountAdmin.h"

#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane {

namespace {

bool isValidUTF8(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::string describeAccountToolFailure(std::string_view tool, const AccountToolFailure& failure) {
    const std::string name(tool);
    if (failure.launchError) return name + " failed to launch: " + *failure.launchError;
    // Output that is not UTF-8 counts as blank: the status is all we can say.
    const std::string_view error =
        isValidUTF8(failure.standardError) ? PolicyText::trimmed(failure.standardError) : std::string_view();
    if (!error.empty()) return name + ": " + std::string(error);
    return name + " exited with status " + std::to_string(failure.exitStatus) + ".";
}

}  // namespace mirelane
