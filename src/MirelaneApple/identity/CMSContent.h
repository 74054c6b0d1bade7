#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirelane::crypto {

// The content of a CMS SignedData message in DER form (a signed
// configuration profile), opened in memory. The signature must match the
// content under the signer certificate the message carries; the signer need
// not chain to a trust anchor, as the caller inspects only the content. The
// error is a readable reason (not a CMS message, no content, bad signature).
std::expected<std::string, std::string> cmsSignedContent(std::string_view der);

}  // namespace mirelane::crypto
