#include "MirelanePlatform/FlowSource.h"

namespace mirelane {

std::string Flow::identifierText() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kDigits[identifier[i] >> 4]);
        text.push_back(kDigits[identifier[i] & 0x0F]);
    }
    return text;
}

std::string_view stopReasonName(FilterStopReason reason) {
    switch (reason) {
        case FilterStopReason::terminated: return "terminated";
        case FilterStopReason::inputClosed: return "inputClosed";
    }
    return "unknown";
}

}  // namespace mirelane
