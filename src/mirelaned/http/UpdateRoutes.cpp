#include "mirelaned/http/UpdateRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/PackageVerifier.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/core/HexString.h"
#include "mirelaned/protections/UpdateChecker.h"

namespace mirelane {

namespace {

const SystemLogger& apiLog() {
    static const SystemLogger log("local.mirelane.daemon", "api");
    return log;
}

// Installer packages stay well below this; a larger download is refused.
constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only these may shape the package's file name.
bool isSafeNamePiece(const std::string& piece) {
    static const std::regex pattern("^[A-Za-z0-9._-]+$");
    return std::regex_match(piece, pattern) && piece.find("..") == std::string::npos;
}

// Downloads `url` into the open file; the error text on failure.
std::optional<std::string> download(const std::string& url, int fd, std::chrono::milliseconds timeout) {
    HTTPClient::Request call;
    call.url = url;
    call.connectTimeout = timeout;
    call.totalTimeout = timeout;
    call.maxBodyBytes = kMaxPackageBytes;
    call.sink = [fd](std::string_view chunk) { return files::writeAll(fd, chunk).has_value(); };
    // Packages are served from wherever the host sends them, within https.
    call.followHTTPSRedirects = true;
    auto reply = HTTPClient::send(call);
    if (!reply) return reply.error().timedOut() ? std::string("timed out") : reply.error().description;
    if (reply->status != 200) return "download HTTP " + std::to_string(reply->status);
    return std::nullopt;
}

HTTPResponse downloadFailed(const std::string& text) {
    apiLog().error("update download failed: " + text);
    // JSON-escaped: the text can quote the manifest's own values.
    return HTTPResponse::error(500, "download failed: " + text);
}

bool isInside(const std::filesystem::path& folder, const std::filesystem::path& file) {
    std::error_code ec;
    const auto f = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    const auto p = std::filesystem::weakly_canonical(file, ec);
    if (ec) return false;
    return p.parent_path() == f;
}

}  // namespace

std::filesystem::path updateCacheFolder() { return Paths::under("/Library/Caches/Mirelane/updates"); }

HTTPResponse handleUpdateCheck(const UpdateRouteServices& services) {
    auto check = services.checker.startCheck();
    // The outcome of the wait is not examined: a slow check goes on in the
    // background and the reply shows the state as it is now.
    check.wait_for(services.checkWait);
    auto body = daemonReplyJSONEncoder().encode(services.state.statusSnapshot());
    return {200, body ? *body : std::string("{}")};
}

HTTPResponse handleUpdateInstall(const UpdateRouteServices& services) {
    const auto update = services.state.read([](const DaemonState::Fields& f) { return f.availableUpdate; });
    if (!update) return {409, R"({"error":"no update available"})"};
    if (!UpdateChecker::isAllowedURL(update->url)) return {500, R"({"error":"manifest URL invalid"})"};
    if (!isSafeNamePiece(update->version) || !isSafeNamePiece(update->build)) {
        return downloadFailed("invalid version or build in the manifest");
    }
    const auto folder = updateCacheFolder();
    (void)files::makeDirectories(folder);
    const auto package = folder / ("Mirelane-" + update->version + "-" + update->build + ".pkg");
    if (!isInside(folder, package)) return downloadFailed("package path outside the update cache");

    // The download goes to a private temporary file beside the package and
    // is removed on every failure, so no partial package is ever left.
    std::string temp = (folder / "ml-download-XXXXXX").string();
    files::UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) return downloadFailed(SysError::fromErrno("create " + temp).message());
    struct Remover {
        std::string path;
        bool armed = true;
        ~Remover() {
            if (armed) ::unlink(path.c_str());
        }
    } remover{temp};

    if (auto error = download(update->url, fd.get(), services.downloadTimeout)) return downloadFailed(*error);
    fd.reset();
    auto bytes = files::readFile(temp, static_cast<std::uint64_t>(kMaxPackageBytes));
    if (!bytes) return downloadFailed(bytes.error().message());
    const auto digest =
        crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    const std::string got = joinedHexString(digest);
    if (got != lower(update->sha256)) {
        return downloadFailed("sha256 mismatch (expected " + update->sha256 + ", got " + got + ")");
    }
    if (auto verified = services.verifier.verify(temp, update->signature); !verified) {
        return downloadFailed("package signature rejected: " + verified.error());
    }
    ::chmod(temp.c_str(), 0644);
    std::error_code ec;
    std::filesystem::rename(temp, package, ec);
    if (ec) return downloadFailed(ec.message());
    remover.armed = false;

    const auto size = static_cast<std::int64_t>(bytes->size());
    apiLog().info("update PKG downloaded to " + package.string() + " (" + std::to_string(size) + " bytes)");
    nlohmann::json reply = {{"success", true}, {"path", package.string()}, {"sizeBytes", size}};
    return {200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

void registerUpdateRoutes(RouteTable& table, const UpdateRouteServices& services) {
    const UpdateRouteServices s = services;
    table.add("POST", "/update/check", AdminProof::none, [s](const HTTPRequest&) { return handleUpdateCheck(s); });
    table.add("POST", "/update/install", AdminProof::none, [s](const HTTPRequest&) { return handleUpdateInstall(s); });
}

}  // namespace mirelane
