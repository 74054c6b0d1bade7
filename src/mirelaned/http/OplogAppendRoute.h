#pragma once

#include <cstddef>

#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

class OpLog;

// POST /oplog/append: lets the system's other programs (their shared file
// logs) add entries to the daemon's operation log. The body is
// {"kind":"<1-64 of a-z 0-9 _>","fields":{<flat members>}}; entries are
// scrubbed like the daemon's own. Needs no admin proof. A body over
// kMaxOplogAppendBodyBytes is answered 413: the shared file log sends a few
// hundred bytes, and every accepted entry is held, written and uploaded.
inline constexpr std::size_t kMaxOplogAppendBodyBytes = 64 * 1024;
HTTPResponse handleOplogAppend(const HTTPRequest& request, OpLog& opLog);

}  // namespace mirelane
