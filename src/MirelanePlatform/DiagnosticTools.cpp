#include "MirelanePlatform/DiagnosticTools.h"

namespace mirelane {

namespace {
// One pass, so a value that itself looks like a placeholder stays as it is.
std::string fill(std::string_view text, std::string_view host, std::string_view service) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with("{host}")) {
            out += host;
            i += 6;
        } else if (text.substr(i).starts_with("{service}")) {
            out += service;
            i += 9;
        } else {
            out += text[i++];
        }
    }
    return out;
}
}  // namespace

DiagCommand DiagCommand::with(std::string_view host, std::string_view service) const {
    DiagCommand out{fill(label, host, service), {}, limitSeconds, leavesMachine, package};
    for (const auto& a : argv) out.argv.push_back(fill(a, host, service));
    return out;
}

const DiagnosticTools& DiagnosticTools::native() {
#ifdef __APPLE__
    static const DiagnosticTools tools = macOS();
#else
    static const DiagnosticTools tools = linuxTools();
#endif
    return tools;
}

}  // namespace mirelane
