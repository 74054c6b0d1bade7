#include "MirelaneApple/policy/PublicSuffixList.h"

#include "MirelaneApple/policy/PolicyText.h"

#include <cstddef>
#include <functional>
#include <unordered_set>

namespace mirelane {
namespace {

// Defines kPublicSuffixListVersion and kPublicSuffixRuleText (one rule per
// line), generated at build time from the system's publicsuffix package.
#include "MirelaneApple/policy/PublicSuffixRules.inc"

// Rule sets keyed by views into the compiled-in text, so building them copies
// no rule and probing them copies no candidate.
using RuleSet = std::unordered_set<std::string_view>;

struct RuleTables {
    RuleSet normalRules;     // "com", "co.uk"
    RuleSet wildcardRules;   // "*.ck" stored as "ck"
    RuleSet exceptionRules;  // "!city.kawasaki.jp" stored as "city.kawasaki.jp"
    // The last labels of the exception rules ("jp", "ck"): a host under any
    // other top-level label skips the exception pass.
    RuleSet exceptionTopLabels;
};

std::string_view trimSpacesAndTabs(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

RuleTables buildTables() {
    RuleTables t;
    const std::string_view text(kPublicSuffixRuleText, sizeof(kPublicSuffixRuleText) - 1);
    t.normalRules.reserve(8192);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimSpacesAndTabs(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (line.front() == '!') {
            const std::string_view name = line.substr(1);
            t.exceptionRules.insert(name);
            const size_t dot = name.rfind('.');
            t.exceptionTopLabels.insert(dot == std::string_view::npos ? name : name.substr(dot + 1));
        } else if (line.starts_with("*.")) {
            t.wildcardRules.insert(line.substr(2));
        } else {
            t.normalRules.insert(line);
        }
    }
    return t;
}

// Built on first use; C++ guarantees that concurrent first callers wait for
// the one initialisation and then all see the finished tables.
const RuleTables& tables() {
    static const RuleTables t = buildTables();
    return t;
}

// The host lower-cased, without full stops and spaces at either end and with
// empty labels dropped, its labels joined with "." again. Every lookup
// candidate is then a suffix of this one text.
std::string joinedLabels(std::string_view host) {
    const std::string lower = PolicyText::lowercased(host);
    std::string_view s = lower;
    while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    std::string joined;
    joined.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.' && (joined.empty() || joined.back() == '.')) continue;
        joined.push_back(s[i]);
    }
    // The trim left no trailing full stop, and runs of them collapsed to one.
    return joined;
}

// Where the label after the one starting at `start` begins, or npos for the last label.
size_t nextLabel(std::string_view joined, size_t start) {
    const size_t dot = joined.find('.', start);
    return dot == std::string_view::npos ? std::string_view::npos : dot + 1;
}

// The public suffix of a non-empty joined host, as a view into it. May be
// empty only for an exception rule of a single label (the list has none).
std::string_view suffixOf(std::string_view joined) {
    const RuleTables& t = tables();
    // Exception rules go first, whatever the lengths; the longest hit wins.
    const size_t lastDot = joined.rfind('.');
    const std::string_view topLabel = lastDot == std::string_view::npos ? joined : joined.substr(lastDot + 1);
    const bool mayHaveException = t.exceptionTopLabels.contains(topLabel);
    for (size_t i = 0; mayHaveException && i != std::string_view::npos; i = nextLabel(joined, i)) {
        if (t.exceptionRules.contains(joined.substr(i))) {
            const size_t parent = nextLabel(joined, i);
            return parent == std::string_view::npos ? std::string_view{} : joined.substr(parent);
        }
    }
    size_t last = 0;
    for (size_t i = 0; i != std::string_view::npos; i = nextLabel(joined, i)) {
        const std::string_view candidate = joined.substr(i);
        if (t.normalRules.contains(candidate)) return candidate;
        const size_t parent = nextLabel(joined, i);
        if (parent != std::string_view::npos && t.wildcardRules.contains(joined.substr(parent))) {
            return candidate;
        }
        last = i;
    }
    // No rule: the implicit rule "*" makes the last label the suffix.
    return joined.substr(last);
}

size_t labelCount(std::string_view joined) {
    if (joined.empty()) return 0;
    size_t n = 1;
    for (char c : joined) n += c == '.' ? 1 : 0;
    return n;
}

}  // namespace

std::string_view PublicSuffixList::version() { return kPublicSuffixListVersion; }

std::vector<std::string> PublicSuffixList::normalizeHost(std::string_view host) {
    const std::string joined = joinedLabels(host);
    std::vector<std::string> labels;
    for (size_t i = 0; i < joined.size();) {
        size_t end = joined.find('.', i);
        if (end == std::string::npos) end = joined.size();
        labels.emplace_back(joined, i, end - i);
        i = end + 1;
    }
    return labels;
}

std::string PublicSuffixList::publicSuffix(std::string_view host) {
    const std::string joined = joinedLabels(host);
    if (joined.empty()) return PolicyText::lowercased(host);
    return std::string(suffixOf(joined));
}

std::string PublicSuffixList::registrableDomain(std::string_view host) {
    std::string joined = joinedLabels(host);
    if (joined.empty()) return PolicyText::lowercased(host);
    const size_t k = labelCount(suffixOf(joined));
    const size_t n = labelCount(joined);
    // k or k+1 labels cover the whole host: it is its own registrable domain.
    if (k + 1 >= n) return joined;
    // The last k+1 labels: step back over k+1 full stops from the end.
    size_t start = joined.size();
    for (size_t i = 0; i < k + 1; ++i) start = joined.rfind('.', start - 1);
    joined.erase(0, start + 1);
    return joined;
}

}  // namespace mirelane
