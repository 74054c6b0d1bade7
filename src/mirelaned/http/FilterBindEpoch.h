#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

class NotifyCenter;

// The bind epoch tells which activation of the content filter is running:
// before the app enables the filter it has the daemon mint a fresh epoch into
// "filter-bind-epoch"; the filter reports the value it read back in its own
// state, and the two are compared.
namespace FilterBindEpoch {

// /Library/Application Support/Mirelane/filter-bind-epoch: a 36-character
// upper-case UUID, no line end, mode 0644.
std::filesystem::path path();

// The handler of POST /filter/begin-bind: answers {"epoch":"<UUID>"}. While
// the epoch in the file is one no filter has reported in filter-state.json
// ("bindEpoch"), that one, with the file's time made now and nothing
// written; else a new epoch, written atomically; 400 when it cannot be
// written. The request's body and query are not read. Either way it then
// posts the filter configuration's change through `notifyCenter` (when
// given), so that a running filter binds to the epoch: the app, which runs
// as its user, cannot post into root's notification folder itself. A post
// that fails is logged; the reply is the same.
HTTPResponse handleFilterBeginBind(const std::function<void(const std::string&)>& diagLog,
                                   NotifyCenter* notifyCenter = nullptr);

}  // namespace FilterBindEpoch

}  // namespace mirelane
