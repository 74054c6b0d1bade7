#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mirelane {

// An installer package downloaded into a private temporary file of a folder
// ("ml-download-XXXXXX"): https, or plain http to a loopback host, with a size
// cap. The package streams to the file and its SHA-256 is taken on the way,
// so it is never held in memory. The file is removed when this ends unless it
// was moved to its place, so a failed or refused download leaves no partial
// or unchecked package behind; one cut off with the process (a SIGTERM) is
// removed by removeLeftovers() at the next start.
class PackageDownload {
public:
    struct Failure {
        enum class Kind { file, transport, status };
        Kind kind = Kind::transport;
        int status = 0;            // the reply's status (Kind::status)
        std::string description;   // readable
    };

    // Installer packages stay well below this; a larger download is refused.
    static constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;

    static std::expected<PackageDownload, Failure> fetch(const std::string& url, const std::filesystem::path& folder,
                                                         std::chrono::milliseconds timeout);

    PackageDownload(PackageDownload&& other) noexcept;
    PackageDownload& operator=(PackageDownload&&) = delete;
    PackageDownload(const PackageDownload&) = delete;
    ~PackageDownload();

    const std::filesystem::path& path() const { return path_; }
    // The SHA-256 of what was downloaded.
    const std::array<std::uint8_t, 32>& sha256() const { return sha256_; }
    // How many bytes were downloaded.
    std::uint64_t size() const { return size_; }
    // Renames the file to `target` (replacing what is there) with mode 0644;
    // from then on it is kept. The error is readable.
    std::expected<void, std::string> moveTo(const std::filesystem::path& target);

    // Removes the temporary files of downloads that never finished from
    // `folder`; the number removed.
    static std::size_t removeLeftovers(const std::filesystem::path& folder);

private:
    explicit PackageDownload(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
    std::array<std::uint8_t, 32> sha256_{};
    std::uint64_t size_ = 0;
    bool keep_ = false;
};

// Whether `file` names an entry of `folder` itself (links in either resolved).
bool isDirectlyInside(const std::filesystem::path& folder, const std::filesystem::path& file);

// Whether `text` may shape a file name: [A-Za-z0-9._-]+ without "..".
bool isSafeNamePiece(const std::string& text);

}  // namespace mirelane
