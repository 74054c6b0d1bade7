#include "mirelaned/protections/PackageDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

namespace {
constexpr std::string_view kTemporaryPrefix = "ml-download-";
}  // namespace

bool isSafeNamePiece(const std::string& text) {
    if (text.empty() || text.find("..") != std::string::npos) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isDirectlyInside(const std::filesystem::path& folder, const std::filesystem::path& file) {
    std::error_code ec;
    const auto f = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    const auto p = std::filesystem::weakly_canonical(file, ec);
    if (ec) return false;
    return p.parent_path() == f;
}

std::expected<PackageDownload, PackageDownload::Failure> PackageDownload::fetch(const std::string& url,
                                                                                const std::filesystem::path& folder,
                                                                                std::chrono::milliseconds timeout) {
    if (checkServerURL(url) != ServerURLCheck::ok)
        return std::unexpected(Failure{Failure::Kind::transport, 0, "the package URL must be https"});
    std::string temp = (folder / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
    files::UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) return std::unexpected(Failure{Failure::Kind::file, 0, SysError::fromErrno("create " + temp).message()});
    PackageDownload download{std::filesystem::path(temp)};

    HTTPClient::Request call;
    call.url = url;
    call.connectTimeout = timeout;
    call.totalTimeout = timeout;
    call.maxBodyBytes = kMaxPackageBytes;
    const int out = fd.get();
    crypto::Sha256Stream digest;
    std::uint64_t size = 0;
    call.sink = [out, &digest, &size](std::string_view chunk) {
        digest.update(crypto::view(chunk));
        size += chunk.size();
        return files::writeAll(out, chunk).has_value();
    };
    // Packages are served from wherever the host sends them, within https.
    call.followHTTPSRedirects = true;
    auto reply = HTTPClient::send(call);
    if (!reply) {
        return std::unexpected(Failure{Failure::Kind::transport, 0,
                                       reply.error().timedOut() ? std::string("timed out") : reply.error().description});
    }
    if (reply->status != 200)
        return std::unexpected(Failure{Failure::Kind::status, static_cast<int>(reply->status), "download HTTP " + std::to_string(reply->status)});
    download.sha256_ = digest.finish();
    download.size_ = size;
    return download;
}

std::size_t PackageDownload::removeLeftovers(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Exactly the temporary form: the prefix and six characters.
        if (!name.starts_with(kTemporaryPrefix) || name.size() != kTemporaryPrefix.size() + 6) continue;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

PackageDownload::PackageDownload(PackageDownload&& other) noexcept
    : path_(std::move(other.path_)), sha256_(other.sha256_), size_(other.size_), keep_(other.keep_) {
    other.keep_ = true;
    other.path_.clear();
}

PackageDownload::~PackageDownload() {
    if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> PackageDownload::moveTo(const std::filesystem::path& target) {
    ::chmod(path_.c_str(), 0644);
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec) return std::unexpected(ec.message());
    keep_ = true;
    path_ = target;
    return {};
}

}  // namespace mirelane
