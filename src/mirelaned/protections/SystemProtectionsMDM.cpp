// The device-management enrollment probe.

#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/ProfileStore.h"
#include "mirelaned/http/HTTPText.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

constexpr std::string_view kEnrolledMarker = "MDM enrollment: Yes";
constexpr std::string_view kNotEnrolledMarker = "MDM enrollment: No";

}  // namespace

SystemProtections::MDMEnrollment SystemProtections::readMDMEnrollment(
    const std::expected<ProfileToolOutput, std::string>& answer) {
    if (!answer) return {std::nullopt, "<spawn failed: " + answer.error() + ">"};
    const std::string_view text = httptext::isValidUTF8(answer->output) ? std::string_view(answer->output) : std::string_view();
    MDMEnrollment result;
    for (char c : PolicyText::trimmed(text)) {
        if (c == '\n') {
            result.raw += " | ";
        } else {
            result.raw += c;
        }
    }
    if (answer->exitStatus != 0) return result;
    if (text.find(kEnrolledMarker) != std::string_view::npos) {
        result.enrolled = true;
    } else if (text.find(kNotEnrolledMarker) != std::string_view::npos) {
        result.enrolled = false;
    }
    return result;
}

SystemProtections::MDMEnrollment SystemProtections::mdmEnrollmentStatus() {
    return readMDMEnrollment(facilities_.profiles->enrollmentStatus());
}

}  // namespace mirelane
