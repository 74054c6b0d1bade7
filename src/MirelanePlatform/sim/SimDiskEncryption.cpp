#include "MirelanePlatform/sim/SimDiskEncryption.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

// The flag the script names, if it names one.
std::optional<bool> scripted(const char* key) {
    auto text = simcontrol::readScript(SimDiskEncryption::kFacility);
    if (!text) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

bool SimDiskEncryption::fileVaultEnabled() {
    ++fileVaultQueries;
    return scripted("fileVaultEnabled").value_or(fileVault.load());
}

bool SimDiskEncryption::bootstrapTokenEscrowed() {
    ++escrowQueries;
    return scripted("bootstrapTokenEscrowed").value_or(escrowed.load());
}

}  // namespace mirelane
