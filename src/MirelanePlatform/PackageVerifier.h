#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// Decides whether a downloaded installer package is the product's own: no
// package is offered or installed before this accepts it.
class PackageVerifier {
public:
    virtual ~PackageVerifier() = default;
    // `detachedSignature` is the manifest's signature of the package (standard
    // base64), for platforms whose packages carry no signature of their own.
    // The error is a readable reason.
    virtual std::expected<void, std::string> verify(const std::filesystem::path& package,
                                                    const std::optional<std::string>& detachedSignature) = 0;
    // The version a package carries inside itself, so under its signature
    // (a manifest's version is the server's word only), in this platform's
    // package version form; the error is a readable reason.
    virtual std::expected<std::string, std::string> packageVersion(const std::filesystem::path& package) = 0;
    // Whether version `a` comes after `b` in this platform's package version
    // ordering; none when either is not a version of that form.
    virtual std::optional<bool> isLaterVersion(std::string_view a, std::string_view b) = 0;
};

}  // namespace mirelane
