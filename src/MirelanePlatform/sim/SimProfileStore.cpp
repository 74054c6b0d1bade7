#include "MirelanePlatform/sim/SimProfileStore.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

// The script's "enrollment" member as an answer; none when the file or the
// member is missing or does not read as one.
std::optional<std::expected<ProfileToolOutput, std::string>> scriptedEnrollment() {
    const auto text = simcontrol::readScript(SimProfileStore::kFacility);
    if (!text) return std::nullopt;
    const auto script = nlohmann::json::parse(*text, nullptr, false);
    if (!script.is_object()) {
        simcontrol::appendLog(SimProfileStore::kFacility, "script is not a JSON object; ignored");
        return std::nullopt;
    }
    const auto member = script.find("enrollment");
    if (member == script.end()) return std::nullopt;
    if (member->is_object()) {
        const auto launch = member->find("launchError");
        if (launch != member->end() && launch->is_string())
            return std::unexpected(launch->get<std::string>());
        const auto output = member->find("output");
        const auto status = member->find("exitStatus");
        if (output != member->end() && output->is_string()) {
            ProfileToolOutput answer{0, output->get<std::string>()};
            if (status != member->end()) {
                if (!status->is_number_integer()) {
                    simcontrol::appendLog(SimProfileStore::kFacility, "enrollment.exitStatus is not an integer; ignored");
                    return std::nullopt;
                }
                const auto value = status->get<std::int64_t>();
                answer.exitStatus = value < 0 || value > 255 ? 255 : static_cast<int>(value);
            }
            return answer;
        }
    }
    simcontrol::appendLog(SimProfileStore::kFacility,
                          "enrollment is neither {\"output\", \"exitStatus\"} nor {\"launchError\"}; ignored");
    return std::nullopt;
}

}  // namespace

std::expected<ProfileToolOutput, std::string> SimProfileStore::enrollmentStatus() {
    auto scripted = scriptedEnrollment();
    std::lock_guard lock(mutex_);
    ++enrollmentQueries_;
    if (scripted) return *scripted;
    return enrollment_;
}

void SimProfileStore::setEnrollment(std::expected<ProfileToolOutput, std::string> answer) {
    std::lock_guard lock(mutex_);
    enrollment_ = std::move(answer);
}

int SimProfileStore::enrollmentQueries() const {
    std::lock_guard lock(mutex_);
    return enrollmentQueries_;
}

std::expected<std::vector<ConfigurationProfile>, std::string> SimProfileStore::installedProfiles() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return profiles_;
}

void SimProfileStore::setProfiles(std::vector<ConfigurationProfile> profiles) {
    std::lock_guard lock(mutex_);
    profiles_ = std::move(profiles);
}

void SimProfileStore::setFailure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

}  // namespace mirelane
