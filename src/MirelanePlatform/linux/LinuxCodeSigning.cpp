#include "MirelanePlatform/linux/LinuxCodeSigning.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

namespace {

// The real user of the process whose /proc folder is `folder`, from its
// status (the folder's own owner is root for a process that is not dumpable).
std::optional<std::uint32_t> realUserOf(const std::filesystem::path& folder) {
    const auto status = files::readFile(folder / "status", 64 * 1024);
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::uint32_t uid = 0;
    const char* from = status->c_str() + at + 5;
    while (*from == ' ' || *from == '\t') ++from;
    const auto [end, error] = std::from_chars(from, status->c_str() + status->size(), uid);
    if (error != std::errc() || end == from) return std::nullopt;
    return uid;
}

}  // namespace

LinuxCodeSigning::LinuxCodeSigning(std::filesystem::path table, std::filesystem::path proc)
    : table_(std::move(table)), proc_(std::move(proc)) {}

std::filesystem::path LinuxCodeSigning::defaultTable() { return Paths::codeSignerTable(); }

std::shared_ptr<const CodeSigningIdentity> LinuxCodeSigning::identityOfFile(std::string_view path) const {
    return table_.identityOfFile(path);
}

std::shared_ptr<const CodeSigningIdentity> LinuxCodeSigning::identityOfOpenFile(int fd) const {
    return table_.identityOfOpenFile(fd);
}

std::expected<std::shared_ptr<const CodeSigningIdentity>, CodeSigning::Unread> LinuxCodeSigning::identityOfOpenFileIfRead(
    int fd) const {
    return table_.identityOfOpenFileIfRead(fd);
}

std::optional<ProcessSigningInfo> LinuxCodeSigning::infoForAuditToken(std::span<const std::uint8_t> bytes) const {
    const auto token = procfs::ProcessToken::fromBytes(bytes);
    if (!token) return std::nullopt;
    const auto folder = proc_ / std::to_string(token->pid);
    // The executable is opened first and the process checked after: if the
    // pid was recycled in between, the start time no longer matches.
    files::UniqueFd exe(::open((folder / "exe").c_str(), O_RDONLY | O_CLOEXEC));
    const int openError = exe ? 0 : errno;
    std::error_code ec;
    auto path = std::filesystem::read_symlink(folder / "exe", ec);
    if (procfs::processStartTime(token->pid, proc_) != token->startTime) return std::nullopt;
    // A program root may not open (a user's FUSE mount refuses everyone but
    // its user) is not one nobody runs: a process without one (a kernel
    // thread, a zombie, a first thread that ended alone) gives ENOENT.
    if (!exe && (openError == EACCES || openError == EPERM)) {
        ProcessSigningInfo info;
        if (!ec) info.mainExecutablePath = path.string();
        info.programUnread = true;
        info.userId = realUserOf(folder);
        if (procfs::processStartTime(token->pid, proc_) != token->startTime) return std::nullopt;
        return info;
    }
    if (!exe || ec) return std::nullopt;
    if (token->program != procfs::ExecutableId{}) {
        // Made for the program the process ran then: if it has executed
        // another since, the token names nothing (as a stale pid version does).
        struct stat st {};
        if (::fstat(exe.get(), &st) != 0 ||
            procfs::ExecutableId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} !=
                token->program)
            return std::nullopt;
    }
    std::string text = path.string();
    // The kernel's mark of an executable whose file was removed.
    if (constexpr std::string_view kDeleted = " (deleted)"; text.ends_with(kDeleted))
        text.erase(text.size() - kDeleted.size());
    ProcessSigningInfo info;
    info.mainExecutablePath = text;
    if (const auto identity = table_.identityOfOpenFile(exe.get())) {
        info.teamId = identity->teamId;
        info.signingId = identity->signingId;
        info.platformBinary = identity->platformBinary;
    }
    return info;
}

}  // namespace mirelane
