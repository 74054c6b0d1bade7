#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/SignerTable.h"

namespace mirelane {

// Code signing for the simulated platform. An audit token stands for an
// executable path of the simulated Mac ("/Applications/Firefox.app/Contents/
// MacOS/firefox"): tokenFor() gives the path its token, and the token leads
// back to the path. Team IDs come from the signer table (SignerTable.h,
// <root>/etc/mirelane/code-signers.json by default), keyed by the content of
// the executable under the root, so a copied or renamed binary keeps its
// identity. A path with no file under the root, or a file the table does not
// name, has no Team ID.
class SimCodeSigning final : public CodeSigning {
public:
    explicit SimCodeSigning(std::filesystem::path table = defaultTable());
    // <root>/etc/mirelane/code-signers.json
    static std::filesystem::path defaultTable();

    // The token that stands for `executablePath` (the same one each time).
    static std::array<std::uint8_t, 32> tokenFor(const std::string& executablePath);

    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view path) const override;
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int fd) const override;
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t> token) const override;
    std::uint64_t identitiesGeneration() const override { return table_.generation(); }

    // The lower-case hex SHA-256 of a regular file's content.
    static std::optional<std::string> contentDigest(const std::filesystem::path& path);

private:
    SignerTable table_;
};

}  // namespace mirelane
