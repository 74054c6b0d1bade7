#include "MirelanePlatform/BrowserPolicy.h"

#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

std::filesystem::path BrowserPolicy::managedPreferencesPath() {
    return Paths::under("/Library/Managed Preferences/com.google.Chrome.plist");
}

}  // namespace mirelane
