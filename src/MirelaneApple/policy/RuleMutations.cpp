#include "MirelaneApple/policy/RuleMutations.h"

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/BlocklistEntry.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneApple/policy/PublicSuffixList.h"
#include "MirelanePlatform/base/Clock.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace mirelane {
namespace {

std::string newRuleId() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// A rule target as a domain for comparison: lower case, no trailing full stop.
std::string comparable(std::string_view target) {
    return std::string(PolicyText::withoutTrailingDots(PolicyText::lowercased(target)));
}

// A name one label below its public suffix: example.com, example.co.uk; not
// co.uk itself, not mail.example.com, not a single label.
bool isRegistrable(std::string_view domain) {
    return !domain.empty() && PublicSuffixList::registrableDomain(domain) == domain &&
           PublicSuffixList::publicSuffix(domain) != domain;
}

// Letters, digits and inner hyphens. An internationalised name is stored in
// its ASCII form ("xn--" labels, as normalizeDomain gives it); one that
// still holds other bytes did not pass UTS #46.
bool isHostLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    });
}

}  // namespace

std::optional<std::string> RuleMutations::websiteTargetProblem(std::string_view domain) {
    const std::string quoted = "\"" + std::string(domain) + "\"";
    const std::string notAnAddress =
        quoted + " isn't a website address, so the rule would match nothing. Enter a site such as tiktok.com.";
    if (domain.empty() || domain.size() > 253 || hostNameProblem(domain)) return notAnAddress;
    std::size_t labels = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(domain.find('.', start), domain.size());
        if (!isHostLabel(domain.substr(start, end - start))) return notAnAddress;
        ++labels;
        if (end == domain.size()) break;
        start = end + 1;
    }
    if (labels < 2) return notAnAddress;  // a word, or a top-level domain
    if (PublicSuffixList::publicSuffix(domain) == domain) {
        return quoted + " is a domain ending shared by many sites, not one site. Enter a site such as tiktok.com.";
    }
    return std::nullopt;
}

std::vector<PolicyRule> RuleMutations::blockDomain(std::string_view domain, std::vector<PolicyRule> rules,
                                                   const Clock& clock) {
    return upsertDomainRule(PolicyRule::RuleAction::block, domain, std::move(rules), std::nullopt, clock);
}

std::vector<PolicyRule> RuleMutations::allowDomain(std::string_view domain, std::vector<PolicyRule> rules,
                                                   std::optional<Date> until, const Clock& clock) {
    return upsertDomainRule(PolicyRule::RuleAction::allow, domain, std::move(rules), until, clock);
}

std::vector<PolicyRule> RuleMutations::upsertDomainRule(PolicyRule::RuleAction action, std::string_view domain,
                                                        std::vector<PolicyRule> rules,
                                                        std::optional<Date> expiresAt, const Clock& clock) {
    using Action = PolicyRule::RuleAction;
    const std::string d = normalizeDomain(domain);
    const bool isAllow = action == Action::allow;
    const bool temporaryAllow = isAllow && expiresAt.has_value();
    // A permanent allow of a registrable domain lifts blocks on its sisters
    // under other suffixes; below a registrable domain the first label names
    // a host, not an owner (mail.example.com says nothing about mail.ru).
    std::optional<std::string> label;
    if (isAllow && !expiresAt && isRegistrable(d)) label = firstLabel(d);

    std::erase_if(rules, [&](const PolicyRule& r) { return isSuperseded(r, d, temporaryAllow, label); });

    PolicyRule rule;
    rule.id = newRuleId();
    rule.type = PolicyRule::RuleType::domain;
    rule.target = d;
    rule.action = action;
    rule.createdAt = clock.now();
    if (isAllow) rule.expiresAt = expiresAt;
    rule.enabled = true;
    rules.push_back(std::move(rule));
    return rules;
}

bool RuleMutations::isSuperseded(const PolicyRule& rule, std::string_view domain, bool temporaryAllow,
                                 const std::optional<std::string>& label) {
    using Action = PolicyRule::RuleAction;
    if (rule.type != PolicyRule::RuleType::domain) return false;
    const std::string target = comparable(rule.target);
    if (target == PolicyText::withoutTrailingDots(domain)) {
        if (temporaryAllow) return rule.action == Action::allow;
        return rule.action == Action::block || rule.action == Action::allow;
    }
    if (!label || rule.action != Action::block) return false;
    return firstLabel(target) == label && isRegistrable(target);
}

std::optional<std::string> RuleMutations::firstLabel(std::string_view domain) {
    const std::string lower = PolicyText::lowercased(domain);
    std::optional<std::string> first;
    size_t pieces = 0;
    for (size_t i = 0; i <= lower.size();) {
        size_t end = lower.find('.', i);
        if (end == std::string::npos) end = lower.size();
        if (end > i) {
            if (pieces == 0) first = lower.substr(i, end - i);
            ++pieces;
        }
        i = end + 1;
    }
    if (pieces < 2) return std::nullopt;
    return first;
}

std::string RuleMutations::normalizeDomain(std::string_view domain) {
    std::string d = PolicyText::lowercased(PolicyText::trimmed(domain));
    // The filter sees hosts in their ASCII form and does no IDNA of its own:
    // a site named in Unicode is kept as "xn--" labels, or it would match
    // nothing. A name that does not convert stays as it is (and is no
    // website target).
    if (std::any_of(d.begin(), d.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        if (auto ascii = BlocklistEntry::toASCII(PolicyText::withoutTrailingDots(d))) d = std::move(*ascii);
    }
    if (d.starts_with("www.")) d.erase(0, 4);
    d.resize(PolicyText::withoutTrailingDots(d).size());
    return d;
}

namespace {

bool hasNonASCII(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string RuleMutations::asciiHost(std::string_view host) {
    if (!hasNonASCII(host)) return std::string(host);
    if (auto ascii = BlocklistEntry::toASCII(PolicyText::withoutTrailingDots(host))) return std::move(*ascii);
    return std::string(host);
}

bool RuleMutations::isSiteException(std::string_view entry) {
    if (AppSignature::lookup(entry)) return false;
    // UTS #46 maps the ideographic and full-width full stops to '.'.
    return asciiHost(entry).find('.') != std::string::npos || entry.find('.') != std::string_view::npos;
}

std::string RuleMutations::asciiException(std::string_view entry) {
    return isSiteException(entry) ? asciiHost(entry) : std::string(entry);
}

std::vector<PolicyRule> RuleMutations::withASCIIHosts(std::vector<PolicyRule> rules) {
    for (PolicyRule& rule : rules) {
        if (rule.type == PolicyRule::RuleType::domain) rule.target = asciiHost(rule.target);
        if (rule.except)
            for (std::string& entry : *rule.except) entry = asciiException(entry);
    }
    return rules;
}

namespace {

// The length of the UTF-8 sequence starting at `at`, or 0 when none starts
// there (a stray continuation byte, an overlong or cut-off sequence, a
// surrogate, past U+10FFFF).
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) return 1;
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || b > 0xF4 || at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second >= 0xA0) || (b == 0xF0 && second < 0x90) ||
        (b == 0xF4 && second >= 0x90))
        return 0;
    return n;
}

// C0, DEL and C1 (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F").
bool isControlAt(std::string_view text, std::size_t at, std::size_t length) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (length == 1) return b < 0x20 || b == 0x7f;
    return length == 2 && b == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

}  // namespace

std::optional<std::string> RuleMutations::hostNameProblem(std::string_view host) {
    // Quoted with every control character and every byte that is no
    // character shown as '?': the sentence goes to logs and to the sender.
    std::string shown;
    bool control = false, notText = false;
    for (std::size_t at = 0; at < host.size();) {
        const std::size_t length = utf8Length(host, at);
        if (length == 0) {
            notText = true;
            if (at < 64) shown += '?';
            ++at;
            continue;
        }
        const bool isControl = isControlAt(host, at, length);
        control = control || isControl;
        if (at < 64) shown += isControl ? std::string("?") : std::string(host.substr(at, length));
        at += length;
    }
    const std::string quoted = "\"" + shown + (host.size() > 64 ? "\u2026" : "") + "\"";
    if (control) return quoted + " can't be a host name: it holds a control character";
    if (notText) return quoted + " can't be a host name: it is not UTF-8 text";
    // An empty text names no host: what that means is the command's own
    // business (closing the tabs of no host closes none).
    if (host.empty()) return std::nullopt;
    // One trailing full stop is the root's; the lengths are those of the
    // ASCII form the filter compares, whether or not UTS #46 takes the name.
    const std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    const auto labels = BlocklistEntry::asciiLabelLengths(name);
    if (!labels) return quoted + " can't be a host name: it is longer than 253 characters";
    std::size_t total = labels->size() - 1;
    for (const std::size_t label : *labels) {
        if (label == 0) return quoted + " can't be a host name: it has an empty label";
        total += label;
    }
    for (const std::size_t label : *labels)
        if (label > 63) return quoted + " can't be a host name: it has a label longer than 63 characters";
    if (total > BlocklistEntry::kMaxLength)
        return quoted + " can't be a host name: it is longer than 253 characters";
    return std::nullopt;
}

std::optional<std::string> RuleMutations::ruleHostProblem(const PolicyRule& rule) {
    if (rule.type == PolicyRule::RuleType::domain)
        if (auto problem = hostNameProblem(rule.target)) return problem;
    if (rule.except)
        for (const std::string& entry : *rule.except)
            if (isSiteException(entry))
                if (auto problem = hostNameProblem(entry)) return problem;
    return std::nullopt;
}

std::optional<std::string> RuleMutations::rulesHostProblem(const std::vector<PolicyRule>& rules) {
    for (const PolicyRule& rule : rules)
        if (auto problem = ruleHostProblem(rule)) return problem;
    return std::nullopt;
}

std::string RuleMutations::matchedDomain(std::string_view host, const std::vector<std::string>& domains) {
    const std::string h = comparable(host);
    std::vector<std::string> listed;
    listed.reserve(domains.size());
    for (const std::string& d : domains) listed.push_back(comparable(d));
    // Longest first, so the most specific entry names the host; ties keep their order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& x : listed) {
        if (h == x) return x;
        if (h.size() > x.size() && h.ends_with(x) && h[h.size() - x.size() - 1] == '.') return x;
    }
    return PublicSuffixList::registrableDomain(host);
}

std::vector<std::string> RuleMutations::siblingDomains(std::string_view domain) {
    const std::string lower = PolicyText::lowercased(domain);
    for (const AppSignature& app : AppSignature::knownApps()) {
        for (const std::string& d : app.domains) {
            if (PolicyText::lowercased(d) == lower) return app.domains;
        }
    }
    return {std::string(domain)};
}

}  // namespace mirelane
