#pragma once

#include "MirelaneApple/policy/PolicyText.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace mirelane {

// Content categories of a DomainBlocklist, each with a built-in domain set.
// The raw value is the case name ("socialMedia"); parents' lower-case
// category words are not converted into these.
enum class DomainCategory { adult, gambling, gaming, socialMedia, malware, ads };

std::string_view domainCategoryRawValue(DomainCategory category);
// Exact, case-sensitive match with the six raw values; anything else gives no value.
std::optional<DomainCategory> domainCategoryFromRawValue(std::string_view text);
// Every case, in declaration order.
const std::vector<DomainCategory>& allDomainCategories();

// A web-blocking policy as three sets, answering whether a host is blocked.
// Self-contained: it reads no file and knows nothing of the parent's rules.
struct DomainBlocklist {
    StringSet blockedDomains;                  // each with all its subdomains
    std::set<DomainCategory> blockedCategories;  // their built-in sets are blocked
    StringSet allowedDomains;                  // never blocked; exact host only

    bool operator==(const DomainBlocklist&) const = default;

    // Whether the host is blocked: lower-cased (not trimmed, but a trailing
    // full stop does not count), an exact allowed entry wins, then a blocked
    // entry equal to the host or to any of its parent domains at whole
    // labels, then the built-in sets of the blocked categories. A host
    // without labels that no exact entry names is not blocked.
    bool isBlocked(std::string_view host) const;

    // The built-in domain set of every category; built once.
    static const std::map<DomainCategory, StringSet>& categoryDomains();
    // The built-in gaming set (the gaming category's set); built once.
    static const StringSet& gamingDomains();
};

}  // namespace mirelane
