#include "MirelaneApple/api/SetupRequest.h"

#include <ostream>

#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

namespace {

void appendText(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    out += ", ";
    out += name;
    out += "=\"";
    out += *value;
    out += '"';
}

void appendSecret(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    out += ", ";
    out += name;
    out += "=<redacted>";
}

}  // namespace

std::string describe(const SetupRequest& request) {
    std::string out = "SetupRequest(action=";
    out += wireText(request.action);
    appendText(out, "kidAccountUsername", request.kidAccountUsername);
    appendText(out, "kidAccountFullName", request.kidAccountFullName);
    appendSecret(out, "kidAccountPassword", request.kidAccountPassword);
    appendText(out, "parentAccountUsername", request.parentAccountUsername);
    appendText(out, "parentAccountFullName", request.parentAccountFullName);
    appendSecret(out, "parentAccountPassword", request.parentAccountPassword);
    appendText(out, "appBundlePath", request.appBundlePath);
    if (request.mdm) out += *request.mdm ? ", mdm=true" : ", mdm=false";
    out += ')';
    return out;
}

std::ostream& operator<<(std::ostream& out, const SetupRequest& request) { return out << describe(request); }

}  // namespace mirelane

MIRELANE_RECORD_CODING(SetupRequest,
    field("action", &SetupRequest::action),
    optionalField("kidAccountUsername", &SetupRequest::kidAccountUsername),
    optionalField("kidAccountFullName", &SetupRequest::kidAccountFullName),
    optionalField("kidAccountPassword", &SetupRequest::kidAccountPassword),
    optionalField("parentAccountUsername", &SetupRequest::parentAccountUsername),
    optionalField("parentAccountFullName", &SetupRequest::parentAccountFullName),
    optionalField("parentAccountPassword", &SetupRequest::parentAccountPassword),
    optionalField("appBundlePath", &SetupRequest::appBundlePath),
    optionalField("mdm", &SetupRequest::mdm));
