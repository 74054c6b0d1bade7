// The system-extension manager's read-only views of the two extensions: one
// row per extension for the card and the wizard's panel, and the plain report
// the wizard writes into the app log.

#include <uuid/uuid.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "Mirelane/core/SystemExtensionManager.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string newRowId() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// The first 12 characters as the user sees them (grapheme clusters); a
// shorter text stays whole.
std::string firstCharacters(const std::string& text, int32_t count = 12) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    int32_t end = unicode.length();
    if (U_SUCCESS(status) && characters) {
        characters->setText(unicode);
        int32_t seen = 0;
        for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) {
            if (++seen == count) {
                end = at;
                break;
            }
        }
    } else {
        end = std::min(end, unicode.moveIndex32(0, count));
    }
    std::string out;
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::optional<std::string> shortened(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return firstCharacters(*text);
}

bool versionsMatch(const SysextProperties& entry, const LocalExtensionMetadata& meta) {
    return entry.version == meta.version && entry.shortVersion == meta.shortVersion;
}

}  // namespace

std::string SystemExtensionManager::DiagnosticRow::statusText() const {
    if (!installedShortVersion) return "not registered";
    if (isUninstalling) return "pending uninstall (restart needed)";
    if (isAwaitingApproval) return "awaiting user approval";
    if (!isEnabled) return "registered, disabled";
    if (versionMatches && hashMatches) return "up to date";
    return "update pending \u2014 restart Mac to apply";
}

std::optional<std::string> SystemExtensionManager::runningBuild(bool security) const {
    return env_.runningBuild(security);
}

std::vector<SystemExtensionManager::DiagnosticRow> SystemExtensionManager::diagnosticRows() {
    std::vector<DiagnosticRow> rows;
    for (const bool security : {false, true}) {
        const LocalExtensionMetadata meta = bundledMetadata(security);
        DiagnosticRow row;
        row.id = newRowId();
        row.name = extensionDisplayName(security);
        row.identifier = extensionIdentifier(security);
        row.bundledShortVersion = meta.shortVersion;
        row.bundledBuildNumber = meta.version;
        row.bundledHashShort = meta.binarySHA256 ? firstCharacters(*meta.binarySHA256) : "missing";
        row.bundledFunctionalShort = shortened(meta.functionalVersion);

        const PropertiesResult entries = properties(row.identifier);
        if (entries && !entries->empty()) {
            const auto live = std::find_if(entries->begin(), entries->end(), [](const SysextProperties& p) {
                return p.enabled && !p.uninstalling;
            });
            const SysextProperties& chosen = live != entries->end() ? *live : entries->front();
            const std::filesystem::path url = Paths::under(chosen.bundlePath);
            const auto hash = extensionprobes::cdHash(url, env_.codeSigning);
            row.installedShortVersion = chosen.shortVersion;
            row.installedBuildNumber = chosen.version;
            row.installedHashShort = hash ? firstCharacters(*hash) : "missing";
            row.installedFunctionalShort = shortened(LocalExtensionMetadata::read(url, env_.codeSigning).functionalVersion);
            row.isEnabled = chosen.enabled;
            row.isAwaitingApproval = chosen.awaitingApproval;
            row.isUninstalling = chosen.uninstalling;
            row.versionMatches = versionsMatch(chosen, meta);
            row.hashMatches = hash && meta.binarySHA256 && *hash == *meta.binarySHA256;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string SystemExtensionManager::statusReport() {
    std::vector<std::string> lines;
    lines.push_back("=== Mirelane system extension status ===");
    lines.push_back("appCommit=" + buildCommit() + " appBuildTime=" + buildTimeText());
    for (const bool security : {false, true}) {
        const std::string identifier = extensionIdentifier(security);
        const LocalExtensionMetadata meta = bundledMetadata(security);
        lines.push_back("--- " + extensionDisplayName(security) + " (" + identifier + ") ---");
        lines.push_back("  bundled version=" + meta.shortVersion + "/" + meta.version +
                        " hash=" + meta.binarySHA256.value_or("missing") + " path=" + meta.bundleURL.string());
        const PropertiesResult entries = properties(identifier);
        if (!entries) {
            lines.push_back("  installed: query failed (" + entries.error().description + ")");
        } else if (entries->empty()) {
            lines.push_back("  installed: none registered with sysextd");
        } else {
            for (const SysextProperties& entry : *entries) {
                const std::string hash =
                    extensionprobes::cdHash(Paths::under(entry.bundlePath), env_.codeSigning).value_or("missing");
                const bool hashMatch = hash != "missing" && meta.binarySHA256 && hash == *meta.binarySHA256;
                // The path as the system names it, not where this process reads it.
                lines.push_back("  installed version=" + entry.shortVersion + "/" + entry.version + " hash=" + hash +
                                " enabled=" + boolText(entry.enabled) +
                                " awaitingApproval=" + boolText(entry.awaitingApproval) +
                                " uninstalling=" + boolText(entry.uninstalling) +
                                " versionMatch=" + boolText(versionsMatch(entry, meta)) +
                                " hashMatch=" + boolText(hashMatch) + " installedPath=" + entry.bundlePath);
            }
        }
    }
    const auto pending = pendingRemovalMessage();
    lines.push_back(pending ? "\u26a0 Pending removal flag set: " + *pending : "Pending removal: none");
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) report += '\n';
        report += lines[i];
    }
    return report;
}

}  // namespace mirelane
