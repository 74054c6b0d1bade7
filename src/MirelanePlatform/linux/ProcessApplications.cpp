#include "MirelanePlatform/linux/ProcessApplications.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/AppNames.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxDesktopFileBytes = 256u << 10;
// Where an Exec program without a folder is looked up: the system's program
// folders only, never a user's PATH.
const std::vector<std::filesystem::path> kProgramFolders = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                            "/usr/bin",        "/sbin",           "/bin"};

std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto real = std::filesystem::canonical(p, ec);
    return ec ? p.lexically_normal() : real;
}

std::chrono::nanoseconds modified(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::chrono::nanoseconds(-1);
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// The words of an Exec value, double quotes joining words and removed.
std::vector<std::string> words(std::string_view exec) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted && c == '\\' && i + 1 < exec.size()) {
            word += exec[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any || !word.empty()) out.push_back(std::move(word));
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) out.push_back(std::move(word));
    return out;
}

}  // namespace

ProcessApplications::ProcessApplications(const CodeSigning* signing, std::vector<std::filesystem::path> desktopFolders,
                                         std::filesystem::path proc)
    : signing_(signing), folders_(std::move(desktopFolders)), proc_(std::move(proc)) {}

std::vector<std::filesystem::path> ProcessApplications::standardDesktopFolders() {
    return DesktopFileAppNames::standardFolders();
}

std::optional<std::filesystem::path> ProcessApplications::execProgram(std::string_view exec) {
    const auto list = words(exec);
    std::size_t i = 0;
    if (i < list.size() && (list[i] == "env" || list[i] == "/usr/bin/env")) {
        ++i;
        while (i < list.size() && (list[i].find('=') != std::string::npos || list[i].starts_with("-"))) ++i;
    }
    if (i >= list.size() || list[i].empty()) return std::nullopt;
    const std::filesystem::path program = list[i];
    if (program.is_absolute()) return program;
    if (program.has_parent_path()) return std::nullopt;
    for (const auto& folder : kProgramFolders) {
        const auto candidate = folder / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void ProcessApplications::refreshIndex() const {
    std::vector<std::chrono::nanoseconds> times;
    for (const auto& folder : folders_) times.push_back(modified(folder));
    if (indexed_ && times == folderTimes_) return;
    folderTimes_ = std::move(times);
    index_.clear();
    indexed_ = true;
    const bool asRoot = ::geteuid() == 0;
    // Earlier folders win, as they do for the desktop's own lookups.
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            if (path.extension() != ".desktop") continue;
            // An entry someone other than root could have written says
            // nothing about what a program is.
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (asRoot && (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0)) continue;
            const auto text = files::readFile(path, kMaxDesktopFileBytes);
            if (!text) continue;
            const std::string id = path.stem().string();
            if (auto exec = DesktopFileAppNames::desktopEntryValue(*text, "Exec"))
                if (auto program = execProgram(*exec)) index_[resolved(*program)] = id;
            if (auto tryExec = DesktopFileAppNames::desktopEntryValue(*text, "TryExec"))
                if (auto program = execProgram(*tryExec)) index_[resolved(*program)] = id;
        }
    }
}

std::optional<std::string> ProcessApplications::desktopEntryFor(const std::filesystem::path& executable) const {
    std::lock_guard lock(mutex_);
    refreshIndex();
    const auto it = index_.find(resolved(executable));
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ProcessApplications::applicationId(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const auto exe = proc_ / std::to_string(pid) / "exe";
    // The program's content, through the process's own link to it: a file
    // renamed or replaced since the start does not lend its name.
    files::UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    if (signing_) {
        if (const auto identity = signing_->identityOfOpenFile(fd.get()); identity && identity->signingId)
            return identity->signingId;
    }
    std::error_code ec;
    std::string path = std::filesystem::read_symlink(exe, ec).string();
    if (ec || path.empty()) return std::nullopt;
    if (constexpr std::string_view deleted = " (deleted)"; path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    if (auto entry = desktopEntryFor(path)) return entry;
    return path;
}

std::optional<std::string> frontApplicationOf(const X11ActiveWindow& window, const ProcessApplications& applications) {
    if (const auto pid = window.pid()) return applications.applicationId(*pid);
    return window.windowClass;
}

}  // namespace mirelane
