#include "mirelaned/http/FilterBindEpoch.h"

#include <nlohmann/json.hpp>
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
}  // namespace

std::filesystem::path path() { return Paths::appSupport() / "filter-bind-epoch"; }

HTTPResponse handleFilterBeginBind(const std::function<void(const std::string&)>& diagLog,
                                   NotifyCenter* notifyCenter) {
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
    if (notifyCenter && !notifyCenter->post(FilterConfigStore::kChangedNotification) && diagLog)
        diagLog("filter/begin-bind: could not tell the filter of the new epoch");
    return {200, nlohmann::json({{"epoch", epoch}}).dump()};
}

}  // namespace mirelane::FilterBindEpoch
