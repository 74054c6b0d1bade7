#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirelane {

// The code-signing identity of a program file, as its static signature
// states it.
struct CodeSigningIdentity {
    // The signer's Team ID; none for an ad-hoc or platform signature.
    std::optional<std::string> teamId;
    // The signing identifier (usually the bundle identifier).
    std::optional<std::string> signingId;
    // Signed as part of the operating system.
    bool platformBinary = false;
    bool operator==(const CodeSigningIdentity&) const = default;
};

// The signing identity of a running process: its main executable's Team ID
// and path.
struct ProcessSigningInfo {
    std::optional<std::string> teamId;
    std::optional<std::string> mainExecutablePath;
    bool operator==(const ProcessSigningInfo&) const = default;
};

// Reads files' and processes' code signatures. Safe to call from any thread.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // The static signature of the file at `path`; null when the file is
    // unsigned or cannot be read. A backend may hand out the same shared
    // value to every caller, so a hot path costs no copy.
    virtual std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view path) const = 0;
    // The same for the file open at `fd`, read through that descriptor (from
    // its start; its offset is left alone), so a file swapped in behind a
    // path cannot lend its identity.
    virtual std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int fd) const = 0;
    // The process an audit token (32 bytes) names; nothing when the token
    // names no process that can be found. A process whose executable carries
    // no signature has a path and no Team ID.
    virtual std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t> token) const = 0;
};

}  // namespace mirelane
