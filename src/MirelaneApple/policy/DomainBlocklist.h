#pragma once

#include "MirelaneApple/coding/RecordCoding.h"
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

// wireText(category) is the raw value; fromWireText<DomainCategory>(text)
// matches the six raw values exactly and case-sensitively.
template <>
struct ClosedSet<DomainCategory> {
    using E = DomainCategory;
    static constexpr std::string_view typeName = "DomainCategory";
    static constexpr std::array cases{
        std::pair{E::adult, std::string_view("adult")},
        std::pair{E::gambling, std::string_view("gambling")},
        std::pair{E::gaming, std::string_view("gaming")},
        std::pair{E::socialMedia, std::string_view("socialMedia")},
        std::pair{E::malware, std::string_view("malware")},
        std::pair{E::ads, std::string_view("ads")},
    };
};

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

// JSON: "blockedDomains", "blockedCategories", "allowedDomains", each a
// required array of texts (categories as their raw values); duplicates collapse.
MIRELANE_DECLARE_CODABLE(DomainBlocklist);

}  // namespace mirelane
