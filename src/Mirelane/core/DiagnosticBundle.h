#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/SystemLogQuery.h"

namespace mirelane {

class MainExecutor;

// The plain-text diagnostic export a parent saves and sends with a problem
// report: a short header with the device's Diagnostic ID, then fifteen
// sections (the daemon's status and diagnostics routes, the two extension
// policy files, the tails of four logs, the recent system log of the
// product's components). Nothing is ever thrown or logged: whatever cannot be
// had is replaced by a marker text in angle brackets, and the export is
// always produced, within a bounded time (each daemon exchange gives up after
// 10 s, the system log tool is stopped after 8 s, and the sections run side
// by side).
class DiagnosticBundle {
public:
    struct Section {
        std::string title;
        std::function<std::string()> body;
    };

    // Where the export looks; the defaults are the system's own.
    struct Options {
        // Empty: the daemon's socket under the filesystem root.
        std::filesystem::path socketPath;
        // Empty: the current user's home folder.
        std::filesystem::path home;
        // None: the platform's system log query.
        std::optional<SystemLogQuery> logQuery;
    };

    static constexpr int kLogCapSeconds = 8;
    static constexpr std::chrono::seconds kDaemonTimeout{10};
    static constexpr std::size_t kTailPieces = 500;

    // Builds the export on a worker thread and hands the text to `done` on
    // `executor`.
    static void generate(std::shared_ptr<MainExecutor> executor, std::function<void(std::string)> done,
                         Options options = {});
    // The export; blocks until every section is done.
    static std::string build(const Options& options = {});
    // The fifteen sections in their order.
    static std::vector<Section> sections(const Options& options = {});

    // One GET on the daemon's socket: the reply's body (the whole reply when
    // it has no blank line after its head), or a marker.
    static std::string rawGet(const std::string& path, const std::filesystem::path& socketPath = {});
    // The reply pretty-printed with sorted keys when it is a JSON object or
    // array, else as it came; a newline after either.
    static std::string daemonJSON(const std::string& path, const std::filesystem::path& socketPath = {});
    // The reply as it came, plus a newline.
    static std::string daemonText(const std::string& path, const std::filesystem::path& socketPath = {});
    // The file pretty-printed as JSON, else its text, else "<non-utf8>".
    static std::string fileJSON(const std::filesystem::path& file);
    // The last 500 newline-separated pieces of the file (a final newline
    // makes an empty last piece), joined with newlines, plus a newline.
    static std::string tail(const std::filesystem::path& file);
    // The system log of the last `last` (e.g. "90s"), the tool stopped after
    // `capSeconds`; its output is read while it runs.
    static std::string unifiedLog(std::string_view last, int capSeconds,
                                  const SystemLogQuery& query = SystemLogQuery::native());
    // The "logIdPublic" hex digits of the first section that holds
    // "Daemon /status"; none when absent or empty.
    static std::optional<std::string> diagnosticID(const std::vector<std::string>& sectionTexts);
    // The export's header lines, without the Diagnostic ID.
    static std::string header();
};

}  // namespace mirelane
