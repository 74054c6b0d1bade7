#include <nlohmann/json.hpp>

#include "Mirelane/core/Dialogs.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"

namespace mirelane {

namespace {

constexpr const char* kFacility = "dialogs";

nlohmann::json script() {
    const auto text = simcontrol::readScript(kFacility);
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) {
        simcontrol::appendLog(kFacility, "script is not a JSON object; using the defaults");
        return nlohmann::json::object();
    }
    return parsed;
}

std::string quoted(const std::string& text) { return "\"" + SimWorkspace::printable(text) + "\""; }

}  // namespace

std::optional<std::filesystem::path> SimDialogs::runSavePanel(const SavePanel& panel) {
    const auto s = script();
    std::optional<std::filesystem::path> chosen;
    if (const auto found = s.find("savePanel"); found != s.end() && found->is_string()) {
        chosen = std::filesystem::path(found->get<std::string>());
    }
    simcontrol::appendLog(kFacility, "savePanel suggested=" + quoted(panel.suggestedName) + " -> " +
                                         (chosen ? quoted(chosen->string()) : std::string("cancel")));
    return chosen;
}

std::size_t SimDialogs::runAlert(const Alert& alert) {
    const auto s = script();
    std::size_t index = 0;
    if (const auto found = s.find("alertButton"); found != s.end() && found->is_string()) {
        for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
            if (alert.buttons[i] == found->get<std::string>()) index = i;
        }
    }
    simcontrol::appendLog(
        kFacility, std::string("alert ") + (alert.style == AlertStyle::warning ? "warning" : "informational") + " " +
                       quoted(alert.message) + " " + quoted(alert.informativeText) + " -> " +
                       (index < alert.buttons.size() ? quoted(alert.buttons[index]) : std::string("none")));
    return index;
}

std::expected<void, std::string> SimDialogs::revealFile(const std::filesystem::path& file) {
    simcontrol::appendLog(kFacility, "reveal " + quoted(file.string()));
    return {};
}

}  // namespace mirelane
