#include "mirelaned/http/OplogAppendRoute.h"

#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/ProcFs.h"
#include "MirelaneSharedCore/FileLog.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

bool isValidKind(const std::string& kind) {
    if (kind.empty() || kind.size() > 64) return false;
    for (char c : kind) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// The identifiers the filter's and the guard's programs are signed with.
constexpr std::string_view kSiftwallSigningId = "local.mirelane.mac.Siftwall";
constexpr std::string_view kExecwardenSigningId = "local.mirelane.mac.Execwarden";

const HTTPResponse kInvalidBody{400, R"({"error":"invalid request body"})"};
const HTTPResponse kInvalidKind{400, R"({"error":"invalid kind"})"};
const HTTPResponse kNested{400, R"({"error":"nested fields not allowed"})"};
const HTTPResponse kTooLarge{413, R"({"error":"request too large"})"};

}  // namespace

HTTPResponse handleOplogAppend(const HTTPRequest& request, OpLog& opLog, std::optional<uid_t> daemonUID,
                               const EnforcementPeerCheck& isEnforcement) {
    if (!request.body) return kInvalidBody;
    if (request.body->size() > kMaxOplogAppendBodyBytes) return kTooLarge;
    const auto body = parseJSON(*request.body);
    if (!body || !body->is_object() || body->empty()) return kInvalidBody;
    const auto kind = body->find("kind");
    if (kind == body->end() || !kind->is_string()) return kInvalidBody;
    const auto& kindText = kind->get_ref<const std::string&>();
    if (!isValidKind(kindText)) return kInvalidKind;

    // The fields are checked where they lie, before anything is copied.
    static const nlohmann::json kNoFields = nlohmann::json::object();
    const auto given = body->find("fields");
    const nlohmann::json& fields = given != body->end() && given->is_object() ? *given : kNoFields;
    for (const auto& [name, value] : fields.items()) {
        if (value.is_object() || value.is_array()) return kNested;
    }
    // The system's own programs run as root (or, in a sandbox, as the
    // daemon's user); anyone else shares a bounded part of the queue, each
    // user within a budget of its own.
    const uid_t own = daemonUID.value_or(::geteuid());
    const bool trusted = request.peer && (request.peer->uid == 0 || request.peer->uid == own);
    if (trusted && request.peer->uid == 0 && isEnforcement && isEnforcement(*request.peer)) {
        // The filter's and the guard's lines are the enforcement's record:
        // scrubbed, never budgeted; but a line about what a user did (a flow
        // of theirs refused) names that user, and is charged to them, so
        // that no flood of theirs can push the daemon's own lines out. Only
        // these programs are believed about whose it was.
        const auto user = fields.find(std::string(MLLog::kCausedByField));
        if (user != fields.end() && user->is_number_unsigned() && user->get<std::uint64_t>() > 0 &&
            user->get<std::uint64_t>() <= std::numeric_limits<uid_t>::max()) {
            opLog.logCausedBy(kindText, fields, static_cast<uid_t>(user->get<std::uint64_t>()));
        } else {
            opLog.log(kindText, fields);
        }
    } else if (trusted) {
        // The text is another program's (a host a user visited, a name):
        // budgeted like every line the daemon did not write itself.
        opLog.logFromRoot(kindText, fields);
    } else {
        opLog.logLocal(kindText, fields,
                       request.peer ? std::optional<uid_t>(request.peer->uid) : std::nullopt);
    }
    return {200, R"({"ok":true})"};
}

bool isEnforcementPeer(const PeerCredentials& peer, const CodeSigning& signing, const std::filesystem::path& proc) {
    if (peer.uid != 0 || peer.pid <= 0) return false;
    const auto folder = proc / std::to_string(peer.pid);
    // The program first, the process after: a pid taken by another process
    // in between has another start time than the one seen before.
    const auto started = procfs::processStartTime(peer.pid, proc);
    files::UniqueFd exe(::open((folder / "exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!started || !exe || procfs::processStartTime(peer.pid, proc) != started) return false;
    const auto identity = signing.identityOfOpenFile(exe.get());
    if (!identity || !identity->signingId || identity->teamId != std::optional<std::string>(build::kTeamID))
        return false;
    return *identity->signingId == kSiftwallSigningId || *identity->signingId == kExecwardenSigningId;
}

}  // namespace mirelane
