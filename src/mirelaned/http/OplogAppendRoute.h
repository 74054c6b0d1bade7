#pragma once

#include <cstddef>
#include <optional>
#include <sys/types.h>

#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

class OpLog;

// POST /oplog/append: lets the system's other programs (their shared file
// logs) add entries to the daemon's operation log. The body is
// {"kind":"<1-64 of a-z 0-9 _>","fields":{<flat members>}}; entries are
// scrubbed like the daemon's own. Needs no admin proof. A body over
// kMaxOplogAppendBodyBytes is answered 413: the shared file log sends a few
// hundred bytes, and every accepted entry is held, written and uploaded.
// Entries from a caller that is neither root nor the daemon's user
// (`daemonUID`, the process's effective user when none) are kept within the
// operation log's local share.
inline constexpr std::size_t kMaxOplogAppendBodyBytes = 64 * 1024;
HTTPResponse handleOplogAppend(const HTTPRequest& request, OpLog& opLog,
                               std::optional<uid_t> daemonUID = std::nullopt);

}  // namespace mirelane
