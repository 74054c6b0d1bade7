#pragma once

#include "MirelaneApple/policy/PolicyRule.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class Clock;

// The edits and look-ups on domain rules behind a parent's block and allow
// commands, the start-up tidy of old rules and the naming of blocked hosts in
// reports. Pure: the edits take a rule list and return the changed list.
// Validating the domain text (syntax, emptiness, length) is the caller's job.
class RuleMutations {
public:
    RuleMutations() = delete;

    // Puts in a block rule for the domain, replacing every block and allow
    // rule on the same domain.
    static std::vector<PolicyRule> blockDomain(std::string_view domain, std::vector<PolicyRule> rules,
                                               const Clock& clock);

    // Puts in an allow rule, until `until` if given. A temporary allow
    // replaces only earlier allows on the domain, so a block returns when it
    // ends. A permanent allow replaces block and allow rules on the domain
    // and, when the domain is a registrable domain, block rules on the
    // registrable domains that share its first label under other suffixes
    // (allowing example.com lifts blocks on example.org and example.co.uk).
    static std::vector<PolicyRule> allowDomain(std::string_view domain, std::vector<PolicyRule> rules,
                                               std::optional<Date> until, const Clock& clock);

    // The common form of the two above; an end time given with a block is dropped.
    static std::vector<PolicyRule> upsertDomainRule(PolicyRule::RuleAction action, std::string_view domain,
                                                    std::vector<PolicyRule> rules, std::optional<Date> expiresAt,
                                                    const Clock& clock);

    // Whether putting in a rule for the normalised `domain` removes `rule`.
    // `firstLabel`, when given, also sweeps block rules on registrable
    // domains with that first label.
    static bool isSuperseded(const PolicyRule& rule, std::string_view domain, bool temporaryAllow,
                             const std::optional<std::string>& firstLabel);

    // The first of the lower-cased labels, when there are two or more.
    static std::optional<std::string> firstLabel(std::string_view domain);

    // Trimmed, lower-cased, an internationalised name in its ASCII form
    // through UTS #46 ("BÜCHER.de" is "xn--bcher-kva.de"), one leading
    // "www." dropped, and no trailing full stop ("example.com." is
    // "example.com").
    static std::string normalizeDomain(std::string_view domain);

    // Why the normalised `domain` names no website, in a sentence for the
    // parent: it is not a host name (labels of ASCII letters, digits and
    // inner hyphens, as normalizeDomain leaves a valid name; at most 63 bytes each and 253 in
    // all), it has a single label, or it is a public suffix itself ("co.uk"),
    // so that a rule on it would match nothing or every site under it. None
    // when it names a site.
    static std::optional<std::string> websiteTargetProblem(std::string_view domain);

    // A host as the filter compares hosts: a name holding anything but ASCII
    // in its ASCII form through UTS #46 (lower case, "xn--" labels, no
    // trailing full stop); an ASCII name, or one that does not convert, as
    // it is.
    static std::string asciiHost(std::string_view host);

    // A category window's exception names an app or a site: a site (a name
    // with a full stop that is no catalogue app) in its ASCII form, an app
    // as it is.
    static std::string asciiException(std::string_view entry);

    // The rules with every host they name (website and auto-close targets,
    // the sites among window exceptions) in its ASCII form.
    static std::vector<PolicyRule> withASCIIHosts(std::vector<PolicyRule> rules);

    // The one check of every host that comes from outside (a parent's
    // command, the policy pull, the local routes): why `host` can be no DNS
    // name at all, in a sentence for the sender. A control character (C0,
    // DEL or C1), bytes that are no UTF-8 text, an empty label (one trailing
    // full stop is the root's), or a label of more than 63 bytes or more than
    // 253 in all, measured on the ASCII form the filter compares whether or
    // not UTS #46 takes the name. None otherwise, and for an empty text
    // (which names no host); whether it names a site is
    // websiteTargetProblem's question.
    static std::optional<std::string> hostNameProblem(std::string_view host);
    // The first problem of a host the rules name: website targets and the
    // sites among exceptions. None when every one is a host name.
    static std::optional<std::string> rulesHostProblem(const std::vector<PolicyRule>& rules);
    // The same for one rule.
    static std::optional<std::string> ruleHostProblem(const PolicyRule& rule);

    // Whether a window exception names a site rather than an app.
    static bool isSiteException(std::string_view entry);

    // The longest listed domain the host equals or lies under at a whole
    // label, lower-cased; else the host's registrable domain.
    static std::string matchedDomain(std::string_view host, const std::vector<std::string>& domains);

    // The whole domain list of the catalogue app that lists the domain (any
    // letter case); else the domain alone, as given.
    static std::vector<std::string> siblingDomains(std::string_view domain);
};

}  // namespace mirelane
