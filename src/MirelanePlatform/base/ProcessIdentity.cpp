#include "MirelanePlatform/base/ProcessIdentity.h"

#include <unistd.h>

namespace mirelane::ProcessIdentity {

uid_t realUid() { return ::getuid(); }

bool isRoot() { return ::getuid() == 0; }

std::string bundleIdentifier() {
    if (&mirelane_bundle_identifier != nullptr) {
        const char* id = mirelane_bundle_identifier();
        if (id && *id) return id;
    }
    return "unknown";
}

}  // namespace mirelane::ProcessIdentity
