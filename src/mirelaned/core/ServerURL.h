#pragma once

#include <string>

namespace mirelane {

// Whether a URL may carry the daemon's calls to the product's server: https
// always, plain http only towards this machine's loopback (test servers).
enum class ServerURLCheck { ok, notAURL, notHTTPS };

ServerURLCheck checkServerURL(const std::string& url);

}  // namespace mirelane
