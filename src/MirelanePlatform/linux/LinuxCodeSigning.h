#pragma once

#include <filesystem>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/SignerTable.h"

namespace mirelane {

// Code signing on Linux: identities come from the signer table (SignerTable.h,
// <root>/etc/mirelane/code-signers.json by default). An audit token is a
// process's pid, start time and program (procfs::ProcessToken); its executable is read
// through /proc/<pid>/exe, so a binary run from a deleted or moved file is
// still judged by the content it runs. A token whose process has ended, or
// whose pid now belongs to another process, names nothing.
class LinuxCodeSigning final : public CodeSigning {
public:
    explicit LinuxCodeSigning(std::filesystem::path table = defaultTable(),
                              std::filesystem::path proc = "/proc");
    // <root>/etc/mirelane/code-signers.json
    static std::filesystem::path defaultTable();

    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view path) const override;
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int fd) const override;
    std::expected<std::shared_ptr<const CodeSigningIdentity>, Unread> identityOfOpenFileIfRead(int fd) const override;
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t> token) const override;
    std::uint64_t identitiesGeneration() const override { return table_.generation(); }

private:
    SignerTable table_;
    std::filesystem::path proc_;
};

}  // namespace mirelane
