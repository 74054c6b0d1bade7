#include "mirelaned/enforcement/BlocklistUpdater.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/core/OpLog.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "mirelaned/enforcement/BlocklistFiles.h"
#include "mirelaned/enforcement/BlocklistRecords.h"
#include "mirelaned/enforcement/CategoriesIndex.h"

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "blocklist");
    return log;
}

// The first eight characters of a version text (whole UTF-8 sequences).
std::string firstEight(std::string_view text) {
    std::size_t end = 0;
    for (int chars = 0; chars < 8 && end < text.size(); ++chars) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

// Whether the URL can be formed at all; one that cannot ends the step silently.
bool formable(const std::string& url) { return splitURL(url).has_value(); }

}  // namespace

BlocklistUpdater::BlocklistUpdater(Options options)
    : serverBaseURL_(std::move(options.serverBaseURL)),
      categories_(std::move(options.categories)),
      state_(options.state),
      notifyCenter_(options.notifyCenter),
      opLog_(options.opLog ? options.opLog : &OpLog::shared()),
      probeTimeout_(options.probeTimeout),
      fetchTimeout_(options.fetchTimeout) {
    while (serverBaseURL_.ends_with('/')) serverBaseURL_.pop_back();
    if (categories_.empty()) categories_.assign(kCategories.begin(), kCategories.end());
}

BlocklistUpdater::~BlocklistUpdater() {
    stopping_.store(true);
    if (updateTimer_) updateTimer_->cancel();
    // Queued runs see the flag and end at once; one in flight abandons its
    // request. Wait for them before the queue goes.
    queue_.sync([] {});
}

bool BlocklistUpdater::forcesDownload(const char* value) { return value && std::string_view(value) == "1"; }

bool BlocklistUpdater::debugForceDownload() {
    static const bool force = forcesDownload(std::getenv("MIRELANE_DEBUG_FORCE_BLOCKLIST"));
    return force;
}

std::string BlocklistUpdater::baseURLForDaemon(std::string_view productBase) {
    std::string base(productBase);
    const char* override = std::getenv("MIRELANE_BLOCKLIST_BASE");
    if (override && *override && Paths::isSandboxed() && checkServerURL(override) == ServerURLCheck::ok) base = override;
    while (base.ends_with('/')) base.pop_back();
    return base;
}

std::filesystem::path BlocklistUpdater::blocklistFolder() { return Paths::appSupport() / "blocklists"; }

std::filesystem::path BlocklistUpdater::blocklistPath(const std::string& category) {
    return blocklistFolder() / (category + ".json");
}

std::filesystem::path BlocklistUpdater::categoriesMapPath() { return Paths::appSupport() / "categories.json"; }

void BlocklistUpdater::diag(const std::string& text) const { diagLog(*opLog_, text); }

void BlocklistUpdater::start(int intervalHours) {
    const bool force = debugForceDownload();
    if (force) {
        diag("BlocklistUpdater: MIRELANE_DEBUG_FORCE_BLOCKLIST=1 — forcing full download of all categories on startup");
    } else {
        diag("BlocklistUpdater: startup updateAll (probe-and-skip-if-current)");
    }
    queue_.async([this, force] {
        // Lists stored before entries were checked may hold what no list may
        // ("com", wildcards): cleaned once, before the first run.
        cleanStoredLists();
        runAll(force);
    });
    const std::chrono::milliseconds interval = std::chrono::hours(intervalHours);
    updateTimer_ = Timer::every(queue_, interval, interval, [this] { runAll(false); });
    std::string names;
    for (const auto& c : categories_) names += (names.empty() ? "" : ", ") + c;
    diag("BlocklistUpdater started — interval " + std::to_string(intervalHours) + "h, categories: " + names);
}

bool BlocklistUpdater::refresh() {
    // Any local user may ask: a request while a refresh is queued or running
    // joins it instead of queueing a whole run of its own.
    if (refreshing_.exchange(true)) return false;
    queue_.async([this] {
        runAll(false);
        refreshing_ = false;
    });
    return true;
}

void BlocklistUpdater::updateAll(bool force) {
    queue_.sync([this, force] { runAll(force); });
}

void BlocklistUpdater::update(const std::string& category, bool force) {
    queue_.sync([&] { updateOnQueue(category, force); });
}

void BlocklistUpdater::updateCategoriesMap() {
    queue_.sync([this] { updateCategoriesMapOnQueue(); });
}

void BlocklistUpdater::runAll(bool force) {
    for (const auto& category : categories_) {
        if (stopping_.load()) return;
        updateOnQueue(category, force);
    }
    if (stopping_.load()) return;
    updateCategoriesMapOnQueue();
}

std::int64_t BlocklistUpdater::storedVersion(const std::string& category) const {
    if (!state_) return 0;
    return state_->read([&](const DaemonState::Fields& f) {
        const auto it = f.blocklistVersions.find(category);
        return it == f.blocklistVersions.end() ? std::int64_t{0} : it->second;
    });
}

std::optional<std::int64_t> BlocklistUpdater::probeVersion(const std::string& category) {
    HTTPClient::Request call;
    call.url = serverBaseURL_ + "/api/v1/blocklist/" + category + "/version";
    if (!formable(call.url)) return std::nullopt;
    call.connectTimeout = probeTimeout_;
    call.totalTimeout = probeTimeout_;
    call.maxBodyBytes = kMaxProbeBytes;
    call.cancelled = [this] { return stopping_.load(); };
    auto reply = HTTPClient::send(call);
    if (!reply) {
        logger().debug("blocklist version probe " + category + " failed: " + reply.error().description);
        return std::nullopt;
    }
    if (reply->status != 200) return std::nullopt;
    auto decoded = plainJSONDecoder().decode<BlocklistVersionResponse>(reply->body);
    if (!decoded) {
        logger().debug("blocklist version probe " + category + " failed: " + decoded.error().text());
        return std::nullopt;
    }
    return decoded->version;
}

void BlocklistUpdater::updateOnQueue(const std::string& category, bool force) {
    const std::int64_t local = storedVersion(category);
    const std::string prefix = "blocklist " + category + " ";
    if (!force) {
        if (const auto remote = probeVersion(category)) {
            if (*remote == local) {
                diag(prefix + "up to date (v" + std::to_string(*remote) + ")");
                return;
            }
            if (*remote == 0 && local >= 1) {
                diag(prefix + "probe returned 0 while local v" + std::to_string(local) + "; keeping local");
                return;
            }
        }
    }

    HTTPClient::Request call;
    call.url = serverBaseURL_ + "/api/v1/blocklist/" + category;
    if (!formable(call.url)) return;
    // The list streams to a scratch file beside the lists and is read back in
    // one pass: it is never held whole, as text or as a parsed tree.
    if (auto folder = ensureFolder(); !folder) {
        diag(prefix + "update error: " + folder.error());
        return;
    }
    auto scratch = files::AtomicWriter::create(blocklistFolder() / (category + ".json.download"), 0600);
    if (!scratch) {
        diag(prefix + "update error: " + scratch.error().message());
        return;
    }
    call.connectTimeout = fetchTimeout_;
    call.totalTimeout = fetchTimeout_;
    call.maxBodyBytes = kMaxListBytes;
    call.cancelled = [this] { return stopping_.load(); };
    call.sink = [&scratch](std::string_view chunk) { return scratch->write(chunk).has_value(); };
    const auto started = std::chrono::steady_clock::now();
    diag(prefix + "fetch start (local=v" + std::to_string(local) + ")");
    auto reply = HTTPClient::send(call);
    if (!reply) {
        diag(prefix + "update error: " + reply.error().description);
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    diag(prefix + "fetch done in " + std::to_string(ms.count()) + "ms, bytes=" + std::to_string(reply->bodyBytes));
    if (reply->status != 200) {
        diag(prefix + "fetch HTTP " + std::to_string(reply->status));
        return;
    }

    // Read the reply, keeping its valid entries (up to the cap) in the new
    // file as they come; whether that file replaces the stored one is decided
    // by the version at the end.
    auto out = BlocklistFiles::ArrayWriter::create(blocklistPath(category), 0644);
    if (!out) {
        diag(prefix + "update error: " + out.error());
        return;
    }
    BlocklistFiles::Cleaner cleaner([&out](const std::string& entry) { out->add(entry); });
    std::expected<BlocklistFiles::ReplyHead, std::string> body = std::unexpected(std::string("unreadable download"));
    if (std::FILE* in = ::fdopen(::dup(scratch->fd()), "r")) {
        std::rewind(in);
        body = BlocklistFiles::readReply(in, [&cleaner](std::string&& entry) { cleaner(std::move(entry)); });
        std::fclose(in);
    }
    if (!body) {
        diag(prefix + "update error: " + body.error());
        return;
    }
    if (body->version == local) {
        diag(prefix + "up to date after body (v" + std::to_string(local) + ")");
        return;
    }
    if (body->version == 0 && local != 0) {
        diag(prefix + "body v0 while local v" + std::to_string(local) + "; keeping local");
        return;
    }
    const BlocklistFiles::Counts counts = cleaner.counts();
    if (auto written = out->commit(); !written) {
        diag(prefix + "update error: " + written.error());
        return;
    }
    if (state_) {
        state_->update([&](DaemonState::Fields& f) { f.blocklistVersions[category] = body->version; });
        // A failed save logs itself; the new version stays in memory.
        (void)state_->saveState();
    }
    if (counts.dropped() > 0) diag(prefix + "dropped " + BlocklistFiles::droppedText(counts));
    diag(prefix + "updated v" + std::to_string(body->version) + " (" + std::to_string(counts.kept) + " domains)");
    if (notifyCenter_) notifyCenter_->post(DaemonState::kPolicyChangedNotification);
}

std::expected<void, std::string> BlocklistUpdater::ensureFolder() {
    const auto folder = blocklistFolder();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
        if (auto made = files::makeDirectories(folder, 0755); !made) return std::unexpected(made.error().message());
    }
    return {};
}

bool BlocklistUpdater::cleanStoredList(const std::string& category) {
    const auto path = blocklistPath(category);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
    auto out = BlocklistFiles::ArrayWriter::create(path, 0644);
    if (!out) return false;
    BlocklistFiles::Cleaner cleaner([&out](const std::string& entry) { out->add(entry); });
    std::FILE* in = std::fopen(path.c_str(), "re");
    if (!in) return false;
    auto read = BlocklistFiles::readStored(in, [&cleaner](std::string&& entry) { cleaner(std::move(entry)); });
    std::fclose(in);
    // A file that does not read is left as it is (its readers refuse it too).
    if (!read || cleaner.counts().dropped() == 0) return false;
    if (auto written = out->commit(); !written) {
        diag("blocklist " + category + " update error: " + written.error());
        return false;
    }
    diag("blocklist " + category + " stored list: dropped " + BlocklistFiles::droppedText(cleaner.counts()));
    return true;
}

void BlocklistUpdater::cleanStoredLists() {
    bool changed = false;
    for (const auto& category : categories_) {
        if (stopping_.load()) return;
        changed = cleanStoredList(category) || changed;
    }
    if (changed && notifyCenter_) notifyCenter_->post(DaemonState::kPolicyChangedNotification);
}

std::expected<void, std::string> BlocklistUpdater::writeBlocklistFile(const std::string& category,
                                                                      const std::vector<std::string>& domains) {
    if (auto folder = ensureFolder(); !folder) return folder;
    auto out = BlocklistFiles::ArrayWriter::create(blocklistPath(category), 0644);
    if (!out) return std::unexpected(out.error());
    for (const auto& domain : domains) out->add(domain);
    return out->commit();
}

std::optional<std::string> BlocklistUpdater::probeCategoriesVersion() {
    HTTPClient::Request call;
    call.url = serverBaseURL_ + "/api/v1/categories/version";
    if (!formable(call.url)) return std::nullopt;
    call.connectTimeout = probeTimeout_;
    call.totalTimeout = probeTimeout_;
    call.maxBodyBytes = kMaxProbeBytes;
    call.cancelled = [this] { return stopping_.load(); };
    auto reply = HTTPClient::send(call);
    if (!reply || reply->status != 200) return std::nullopt;
    auto decoded = plainJSONDecoder().decode<CategoriesVersionResponse>(reply->body);
    if (!decoded) return std::nullopt;
    return decoded->version;
}

namespace {

// A file read through a buffer of its own, for the map decoders.
struct MapFile {
    explicit MapFile(const std::filesystem::path& path) : buffer(1u << 16) {
        in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        in.open(path, std::ios::binary);
    }
    std::vector<char> buffer;
    std::ifstream in;
};

}  // namespace

void BlocklistUpdater::updateCategoriesMapOnQueue() {
    const auto file = categoriesMapPath();
    // The map is tens of megabytes: it is decoded as it streams, from the
    // file or from the reply written to a scratch file, never held whole.
    std::string local;
    if (const auto size = files::fileSize(file); size && *size <= kMaxListBytes) {
        MapFile stored(file);
        if (stored.in) {
            if (auto decoded = CategoriesIndex::readVersion(stored.in)) local = decoded->version;
        }
    }
    if (!local.empty()) {
        if (const auto remote = probeCategoriesVersion(); remote && *remote == local) {
            diag("categories map up to date (" + firstEight(local) + ")");
            return;
        }
    }

    HTTPClient::Request call;
    call.url = serverBaseURL_ + "/api/v1/categories";
    if (!formable(call.url)) return;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file.parent_path(), ec))) {
        (void)files::makeDirectories(file.parent_path());
    }
    auto scratch = files::AtomicWriter::create(file, 0644);
    if (!scratch) {
        diag("categories map update error: " + scratch.error().message());
        return;
    }
    call.connectTimeout = fetchTimeout_;
    call.totalTimeout = fetchTimeout_;
    call.maxBodyBytes = kMaxListBytes;
    call.cancelled = [this] { return stopping_.load(); };
    call.sink = [&scratch](std::string_view chunk) { return scratch->write(chunk).has_value(); };
    auto reply = HTTPClient::send(call);
    if (!reply) {
        diag("categories map update error: " + reply.error().description);
        return;
    }
    if (reply->status != 200) {
        diag("categories map fetch HTTP " + std::to_string(reply->status));
        return;
    }
    // Only a whole map with a text version replaces the stored one: a broken
    // body would otherwise put a good map out of use.
    std::expected<CategoriesIndex::Version, std::string> version;
    {
        MapFile received(scratch->temporaryPath());
        version = CategoriesIndex::readVersion(received.in);
    }
    if (!version) {
        diag("categories map update error: " + version.error());
        return;
    }
    {
        MapFile received(scratch->temporaryPath());
        if (auto map = CategoriesIndex::check(received.in); !map) {
            diag("categories map update error: " + map.error());
            return;
        }
    }
    if (auto written = scratch->commit(); !written) {
        diag("categories map update error: " + written.error().message());
        return;
    }
    diag("categories map updated version=" + firstEight(version->version) +
         " count=" + std::to_string(version->count.value_or(-1)));
}

}  // namespace mirelane
