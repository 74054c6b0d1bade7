#include "mirelaned/http/OplogAppendRoute.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "MirelaneApple/coding/JSONParse.h"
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

const HTTPResponse kInvalidBody{400, R"({"error":"invalid request body"})"};
const HTTPResponse kInvalidKind{400, R"({"error":"invalid kind"})"};
const HTTPResponse kNested{400, R"({"error":"nested fields not allowed"})"};
const HTTPResponse kTooLarge{413, R"({"error":"request too large"})"};

}  // namespace

HTTPResponse handleOplogAppend(const HTTPRequest& request, OpLog& opLog, std::optional<uid_t> daemonUID) {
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
    // daemon's user); anyone else shares a bounded part of the queue.
    const uid_t own = daemonUID.value_or(::geteuid());
    const bool trusted = request.peer && (request.peer->uid == 0 || request.peer->uid == own);
    // Either way the text is another program's (a host a user visited, a
    // name): budgeted like every line the daemon did not write itself.
    if (trusted) {
        opLog.logQuoting(kindText, fields);
    } else {
        opLog.logLocal(kindText, fields);
    }
    return {200, R"({"ok":true})"};
}

}  // namespace mirelane
