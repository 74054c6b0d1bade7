#include "MirelanePlatform/sim/SimProfileStore.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/CMSContent.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxProfileBytes = 4u << 20;
constexpr const char* kMDMPayloadType = "com.apple.mdm";

using Answer = std::expected<ProfileToolOutput, std::string>;

// The script's `name` member as an answer; none when the file or the member
// is missing or does not read as one.
std::optional<Answer> scriptedAnswer(std::string_view name) {
    const auto text = simcontrol::readScript(SimProfileStore::kFacility);
    if (!text) return std::nullopt;
    const auto script = nlohmann::json::parse(*text, nullptr, false);
    if (!script.is_object()) {
        simcontrol::appendLog(SimProfileStore::kFacility, "script is not a JSON object; ignored");
        return std::nullopt;
    }
    const auto member = script.find(name);
    if (member == script.end()) return std::nullopt;
    if (member->is_object()) {
        const auto launch = member->find("launchError");
        if (launch != member->end() && launch->is_string()) return std::unexpected(launch->get<std::string>());
        const auto output = member->find("output");
        const auto status = member->find("exitStatus");
        if (output != member->end() && output->is_string()) {
            ProfileToolOutput answer{0, output->get<std::string>()};
            if (status != member->end()) {
                if (!status->is_number_integer()) {
                    simcontrol::appendLog(SimProfileStore::kFacility,
                                          std::string(name) + ".exitStatus is not an integer; ignored");
                    return std::nullopt;
                }
                const auto value = status->get<std::int64_t>();
                answer.exitStatus = value < 0 || value > 255 ? 255 : static_cast<int>(value);
            }
            return answer;
        }
    }
    simcontrol::appendLog(SimProfileStore::kFacility, std::string(name) +
                                                          " is neither {\"output\", \"exitStatus\"} nor "
                                                          "{\"launchError\"}; ignored");
    return std::nullopt;
}

using Plist = std::unique_ptr<void, void (*)(plist_t)>;

Plist parsePlist(std::string_view bytes) {
    plist_t root = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return Plist(root, plist_free);
}

std::optional<std::string> stringAt(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    free(value);
    return out;
}

// What the store file holds, as far as removal cares.
struct StoredProfile {
    std::string identifier;
    bool enrollment = false;  // carries a device-management payload
};

std::optional<StoredProfile> readStored(const std::filesystem::path& file) {
    auto bytes = files::readFile(file, kMaxProfileBytes);
    if (!bytes || bytes->size() > UINT32_MAX) return std::nullopt;
    Plist root = parsePlist(*bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        auto content = crypto::cmsSignedContent(*bytes);
        if (!content) return std::nullopt;
        root = parsePlist(*content);
    }
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    plist_t dict = root.get();
    auto identifier = stringAt(dict, "PayloadIdentifier");
    if (!identifier) {
        plist_t inner = plist_dict_get_item(dict, "ConfigurationProfile");
        if (!inner || plist_get_node_type(inner) != PLIST_DICT) return std::nullopt;
        dict = inner;
        identifier = stringAt(dict, "PayloadIdentifier");
        if (!identifier) return std::nullopt;
    }
    StoredProfile stored{*identifier, false};
    plist_t content = plist_dict_get_item(dict, "PayloadContent");
    if (content && plist_get_node_type(content) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(content); ++i) {
            plist_t item = plist_array_get_item(content, i);
            if (item && plist_get_node_type(item) == PLIST_DICT && stringAt(item, "PayloadType") == kMDMPayloadType)
                stored.enrollment = true;
        }
    }
    return stored;
}

std::string fileNameFor(const std::string& identifier) {
    std::string name;
    for (char c : identifier) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        name += plain ? c : '_';
    }
    if (name.empty() || name.starts_with('.')) name.insert(0, "profile");
    return name + ".plist";
}

}  // namespace

std::expected<void, std::string> SimProfileStore::install(const ConfigurationProfile& profile) {
    Plist dict(plist_new_dict(), plist_free);
    plist_dict_set_item(dict.get(), "PayloadIdentifier", plist_new_string(profile.identifier.c_str()));
    plist_dict_set_item(dict.get(), "PayloadType", plist_new_string("Configuration"));
    plist_t content = plist_new_array();
    for (const auto& payload : profile.payloads) {
        plist_t item = plist_new_dict();
        plist_dict_set_item(item, "PayloadType", plist_new_string(payload.type.c_str()));
        if (payload.topic) plist_dict_set_item(item, "Topic", plist_new_string(payload.topic->c_str()));
        if (payload.serverURL) plist_dict_set_item(item, "ServerURL", plist_new_string(payload.serverURL->c_str()));
        if (payload.content)
            plist_dict_set_item(item, "PayloadContent", plist_new_data(payload.content->data(), payload.content->size()));
        plist_array_append_item(content, item);
    }
    plist_dict_set_item(dict.get(), "PayloadContent", content);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict.get(), &xml, &length);
    if (!xml) return std::unexpected(std::string("profile could not be encoded"));
    std::string text(xml, length);
    free(xml);
    const auto store = Paths::configurationProfileStore();
    if (auto made = files::makeDirectories(store, 0755); !made) return std::unexpected(made.error().message());
    if (auto written = files::writeFileAtomically(store / fileNameFor(profile.identifier), text, 0600); !written)
        return std::unexpected(written.error().message());
    return {};
}

std::expected<ProfileToolOutput, std::string> SimProfileStore::showConfiguration() {
    auto scripted = scriptedAnswer("show");
    std::lock_guard lock(mutex_);
    ++listings_;
    if (scripted) return *scripted;
    return show_;
}

std::expected<ProfileToolOutput, std::string> SimProfileStore::remove(const std::string& identifier) {
    auto scripted = scriptedAnswer("remove");
    {
        std::lock_guard lock(mutex_);
        removals_.push_back(identifier);
        if (!scripted && removeAnswer_) scripted = *removeAnswer_;
    }
    if (scripted) {
        simcontrol::appendLog(kFacility, "remove " + identifier + ": scripted answer");
        return *scripted;
    }
    namespace fs = std::filesystem;
    const fs::path store = Paths::configurationProfileStore();
    std::error_code ec;
    std::vector<std::pair<fs::path, StoredProfile>> stored;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto profile = readStored(it->path())) stored.emplace_back(it->path(), std::move(*profile));
    }
    bool found = false;
    bool endsEnrollment = false;
    for (const auto& [file, profile] : stored) {
        if (profile.identifier != identifier) continue;
        found = true;
        endsEnrollment = endsEnrollment || profile.enrollment;
    }
    if (!found) {
        simcontrol::appendLog(kFacility, "remove " + identifier + ": not found");
        return ProfileToolOutput{1, "profiles: the profile " + identifier + " was not found.\n"};
    }
    std::string failures;
    for (const auto& [file, profile] : stored) {
        const bool cascaded = endsEnrollment && profile.identifier.starts_with(kEnrollmentInstalledPrefix);
        if (profile.identifier != identifier && !cascaded) continue;
        std::error_code removeError;
        fs::remove(file, removeError);
        if (removeError) failures += file.filename().string() + ": " + removeError.message() + "\n";
        else simcontrol::appendLog(kFacility, "removed " + profile.identifier + (cascaded ? " (enrollment ended)" : ""));
    }
    if (!failures.empty()) return ProfileToolOutput{1, failures};
    return ProfileToolOutput{0, ""};
}

std::expected<ProfileToolOutput, std::string> SimProfileStore::enrollmentStatus() {
    auto scripted = scriptedAnswer("enrollment");
    std::lock_guard lock(mutex_);
    ++enrollmentQueries_;
    if (scripted) return *scripted;
    return enrollment_;
}

void SimProfileStore::setShowConfiguration(std::expected<ProfileToolOutput, std::string> answer) {
    std::lock_guard lock(mutex_);
    show_ = std::move(answer);
}

void SimProfileStore::setRemoveAnswer(std::optional<std::expected<ProfileToolOutput, std::string>> answer) {
    std::lock_guard lock(mutex_);
    removeAnswer_ = std::move(answer);
}

void SimProfileStore::setEnrollment(std::expected<ProfileToolOutput, std::string> answer) {
    std::lock_guard lock(mutex_);
    enrollment_ = std::move(answer);
}

int SimProfileStore::enrollmentQueries() const {
    std::lock_guard lock(mutex_);
    return enrollmentQueries_;
}

int SimProfileStore::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

std::vector<std::string> SimProfileStore::removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
}

}  // namespace mirelane
