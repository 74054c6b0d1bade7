#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"

#include <algorithm>
#include <unordered_set>

#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/AppNames.h"

namespace mirelane {

std::string normalizedCategoryLabel(std::string_view category) {
    constexpr std::string_view prefix = "category:";
    if (category == "games") return "gaming";
    if (category.starts_with(prefix)) return std::string(category.substr(prefix.size()));
    if (category == "filter") return "blocklist";
    return std::string(category);
}

std::vector<std::string> uniqueIgnoringCase(const std::vector<std::string>& texts) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    kept.reserve(texts.size());
    for (const auto& text : texts) {
        if (seen.insert(PolicyText::lowercased(text)).second) kept.push_back(text);
    }
    return kept;
}

std::vector<std::string> categoryLabels(const MirelaneEvent& event) {
    if (event.categories && !event.categories->empty()) {
        std::vector<std::string> labels;
        labels.reserve(event.categories->size());
        for (const auto& category : *event.categories) labels.push_back(normalizedCategoryLabel(category));
        return uniqueIgnoringCase(labels);
    }
    return {normalizedCategoryLabel(event.cat)};
}

namespace {

// Each label as `shown` gives it, without case-only repeats, sorted, joined with ", ".
template <typename Shown>
std::string joinedLabels(const std::set<std::string>& labels, Shown shown) {
    std::vector<std::string> texts;
    texts.reserve(labels.size());
    for (const auto& label : labels) texts.push_back(shown(label));
    texts = uniqueIgnoringCase(texts);
    // UTF-8 byte order is Unicode scalar order.
    std::sort(texts.begin(), texts.end());
    std::string text;
    for (const auto& label : texts) text += (text.empty() ? "" : ", ") + label;
    return text;
}

}  // namespace

std::string categoryLabelText(const std::set<std::string>& labels) {
    if (labels.empty()) return "blocklist";
    return joinedLabels(labels, [](const std::string& label) { return normalizedCategoryLabel(label); });
}

std::string plainWords(std::string_view id) {
    std::string words(id);
    std::replace(words.begin(), words.end(), '_', ' ');
    if (!words.empty() && words.front() >= 'a' && words.front() <= 'z') words.front() = char(words.front() - 'a' + 'A');
    return words;
}

std::string categoryLabelName(std::string_view label) {
    const std::string normalized = normalizedCategoryLabel(label);
    for (std::size_t i = 0; i < knownCategories.size(); ++i)
        if (knownCategories[i] == normalized) return std::string(knownCategoryNames[i]);
    static constexpr std::pair<std::string_view, std::string_view> kSources[] = {
        {"blocklist", "Blocklist"},  {"dns", "Family DNS"},     {"launch", "App launch"},
        {"browser", "Browser"},      {"vpn", "VPN"},            {"tamper", "Tamper protection"},
        {"prefs", "Settings"},       {"safesearch", "SafeSearch"},
    };
    for (const auto& [source, name] : kSources)
        if (source == normalized) return std::string(name);
    return plainWords(normalized);
}

std::string categoryLabelWords(const std::set<std::string>& labels) {
    if (labels.empty()) return categoryLabelName("blocklist");
    return joinedLabels(labels, [](const std::string& label) { return categoryLabelName(label); });
}

std::string appDisplayName(std::string_view bundleID, const AppNames* appNames) {
    if (appNames) {
        if (auto application = appNames->application(std::string(bundleID));
            application && application->bundleName) {
            return *application->bundleName;
        }
    }
    std::string_view rest = bundleID;
    std::string_view last;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (!piece.empty()) last = piece;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return last.empty() ? std::string(bundleID) : std::string(last);
}

}  // namespace mirelane
