#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>

#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

class CodeSigning;
class OpLog;

// POST /oplog/append: lets the system's other programs (their shared file
// logs) add entries to the daemon's operation log. The body is
// {"kind":"<1-64 of a-z 0-9 _>","fields":{<flat members>}}; entries are
// scrubbed like the daemon's own. Needs no admin proof. A body over
// kMaxOplogAppendBodyBytes is answered 413: the shared file log sends a few
// hundred bytes, and every accepted entry is held, written and uploaded.
// Entries from a caller that is neither root nor the daemon's user
// (`daemonUID`, the process's effective user when none) are kept within the
// operation log's local share and their user's budget; root's other
// components share a budget of their own. The lines of the content filter
// and the exec guard (`isEnforcement` says which peer is one) are the
// daemon's own: never budgeted, unless they name (in the field "uid", which
// only those programs are believed about) the user whose flow or launch
// they are about: then they are charged to that user.
inline constexpr std::size_t kMaxOplogAppendBodyBytes = 64 * 1024;
using EnforcementPeerCheck = std::function<bool(const PeerCredentials&)>;
HTTPResponse handleOplogAppend(const HTTPRequest& request, OpLog& opLog,
                               std::optional<uid_t> daemonUID = std::nullopt,
                               const EnforcementPeerCheck& isEnforcement = {});

// Whether a peer is the content filter or the exec guard: root, running a
// program whose content the signer table names as one of them under the
// product's Team ID (read through the process's own link to its program, so
// a file renamed or swapped since lends nothing). Anyone can name a
// "source" in a body; only root can run as root.
bool isEnforcementPeer(const PeerCredentials& peer, const CodeSigning& signing,
                       const std::filesystem::path& proc = "/proc");

}  // namespace mirelane
