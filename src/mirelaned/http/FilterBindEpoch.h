#pragma once

#include <filesystem>
#include <functional>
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

// The handler of POST /filter/begin-bind: mints a new epoch, writes it
// atomically and answers {"epoch":"<UUID>"}; 400 when it cannot be written.
// The request's body and query are not read. Once the epoch is written it
// posts the filter configuration's change through `notifyCenter` (when
// given), so that a running filter binds to the new epoch: the app, which
// runs as its user, cannot post into root's notification folder itself. A
// post that fails is logged; the reply is the same.
HTTPResponse handleFilterBeginBind(const std::function<void(const std::string&)>& diagLog,
                                   NotifyCenter* notifyCenter = nullptr);

}  // namespace FilterBindEpoch

}  // namespace mirelane
