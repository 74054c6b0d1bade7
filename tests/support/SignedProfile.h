#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mirelane::testing {

// Signs `content` as profiles are signed for distribution, with the openssl
// tool: `openssl cms -sign -nodetach -outform DER`, under a throwaway EC key
// and self-signed certificate made in `workDir`. The DER bytes, or why the
// tool failed.
std::expected<std::string, std::string> signWithOpenSSLCMS(const std::string& content,
                                                           const std::filesystem::path& workDir);

}  // namespace mirelane::testing
