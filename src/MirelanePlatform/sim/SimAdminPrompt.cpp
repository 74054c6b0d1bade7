#include "MirelanePlatform/sim/SimAdminPrompt.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

std::filesystem::path simFolder() { return Paths::dbDir() / "sim"; }

}  // namespace

SimAdminPrompt::Script SimAdminPrompt::currentScript() const {
    {
        std::lock_guard lock(mutex_);
        if (script_) return *script_;
    }
    Script script;
    auto text = files::readFile(simFolder() / "admin-prompt.json", 64 * 1024);
    if (!text) return script;
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return script;
    if (const auto it = doc.find("outcome"); it != doc.end() && it->is_string()) {
        const auto& outcome = it->get_ref<const std::string&>();
        if (outcome == "cancel") script.outcome = Outcome::cancel;
        if (outcome == "fail") script.outcome = Outcome::fail;
    }
    if (const auto it = doc.find("message"); it != doc.end() && it->is_string()) {
        script.message = it->get<std::string>();
    }
    return script;
}

std::expected<std::string, AdminPromptError> SimAdminPrompt::readFileAsAdmin(const std::filesystem::path& path,
                                                                             std::string_view prompt) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({path.string(), std::string(prompt)});
    }
    const Script script = currentScript();
    std::expected<std::string, AdminPromptError> result;
    switch (script.outcome) {
    case Outcome::cancel:
        result = std::unexpected(AdminPromptError{AdminPromptError::Kind::canceled, {}});
        break;
    case Outcome::fail:
        result = std::unexpected(AdminPromptError{AdminPromptError::Kind::failed, script.message});
        break;
    case Outcome::allow:
        if (auto content = files::readFile(path, 64 * 1024)) {
            result = std::move(*content);
        } else {
            result = std::unexpected(AdminPromptError{AdminPromptError::Kind::failed, content.error().message()});
        }
        break;
    }

    const char* outcome = result ? "allowed"
                          : result.error().kind == AdminPromptError::Kind::canceled ? "canceled"
                                                                                    : "failed";
    nlohmann::json line = {{"path", path.string()}, {"prompt", std::string(prompt)}, {"outcome", outcome}};
    std::error_code ec;
    std::filesystem::create_directories(simFolder(), ec);
    (void)files::appendRecord(simFolder() / "admin-prompt.log",
                              line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
    return result;
}

void SimAdminPrompt::setOutcome(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<SimAdminPrompt::Request> SimAdminPrompt::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace mirelane
