#include "mirelaned/core/DaemonStateSupport.h"

#include <uuid/uuid.h>

#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

const SystemLogger& stateLog() {
    static const SystemLogger log("local.mirelane.daemon", "state");
    return log;
}

std::string newUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace mirelane
