#include "mirelaned/http/FilterBindEpoch.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane::FilterBindEpoch {

namespace {
std::string newEpoch() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

bool isEpoch(const std::string& text) {
    uuid_t id;
    if (text.size() != 36 || uuid_parse(text.c_str(), id) != 0) return false;
    char upper[37];
    uuid_unparse_upper(id, upper);
    return text == upper;
}

// The epoch in the file, when it is one the daemon wrote (a regular file of
// 36 characters, mode 0644).
std::optional<std::string> currentEpoch() {
    struct stat st {};
    if (::lstat(path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 36 || (st.st_mode & 07777) != 0644)
        return std::nullopt;
    auto text = files::readFile(path(), 36);
    if (!text || !isEpoch(*text)) return std::nullopt;
    return *text;
}

// Whether a filter has reported `epoch` as the one it runs with.
bool takenByAFilter(const std::string& epoch) {
    constexpr std::uint64_t kMaxStateBytes = 1 << 20;
    const auto text = files::readFile(Paths::appSupport() / "filter-state.json", kMaxStateBytes);
    if (!text) return false;
    const auto state = nlohmann::json::parse(*text, nullptr, false);
    if (!state.is_object()) return false;
    const auto it = state.find("bindEpoch");
    return it != state.end() && it->is_string() && it->get<std::string>() == epoch;
}
}  // namespace

std::filesystem::path path() { return Paths::appSupport() / "filter-bind-epoch"; }

namespace {
// The app runs as its user and cannot post into root's notification folder,
// so the daemon tells a running filter of the epoch itself.
void tellTheFilter(const std::function<void(const std::string&)>& diagLog, NotifyCenter* notifyCenter) {
    if (notifyCenter && !notifyCenter->post(FilterConfigStore::kChangedNotification) && diagLog)
        diagLog("filter/begin-bind: could not tell the filter of the new epoch");
}
}  // namespace

HTTPResponse handleFilterBeginBind(const std::function<void(const std::string&)>& diagLog,
                                   NotifyCenter* notifyCenter) {
    // An epoch no filter has started with yet still tells the next filter
    // apart from every one before it: it is answered again, and only its
    // time is made now (the app measures its wait for the filter from it).
    // So calls in a row write nothing until a filter has taken the epoch.
    if (const auto current = currentEpoch(); current && !takenByAFilter(*current)) {
        const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        if (::utimensat(AT_FDCWD, path().c_str(), now, AT_SYMLINK_NOFOLLOW) == 0) {
            tellTheFilter(diagLog, notifyCenter);
            return {200, nlohmann::json({{"epoch", *current}}).dump()};
        }
    }
    const std::string epoch = newEpoch();
    // g++ 12's std::expected has no monadic operations yet.
    SysResult<void> written = files::makeDirectories(Paths::appSupport());
    if (written) written = files::writeFileAtomically(path(), epoch, 0644);
    if (written) written = files::setModeAndOwner(path(), 0644, std::nullopt, std::nullopt);
    if (!written) {
        const std::string description = written.error().message();
        if (diagLog) diagLog("filter/begin-bind: write failed: " + description);
        return HTTPResponse::error(400, "could not persist bind epoch: " + description);
    }
    // The epoch as a value: every such line is of one kind, whatever its letters.
    if (diagLog) diagLog("filter/begin-bind: minted epoch=" + epoch);
    tellTheFilter(diagLog, notifyCenter);
    return {200, nlohmann::json({{"epoch", epoch}}).dump()};
}

}  // namespace mirelane::FilterBindEpoch
