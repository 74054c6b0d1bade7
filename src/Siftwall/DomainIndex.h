#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mirelane {

// Every domain a policy's lists name, with what naming it there means, so
// that a host is decided with one probe per label-suffix instead of one per
// list. The index holds views, not copies: the texts it is given must live
// and stay unchanged as long as it does (the lists of the snapshot that owns
// it).
class DomainIndex {
public:
    enum Flag : std::uint8_t {
        blocked = 1,             // in blockedDomains
        allowed = 2,             // in allowedDomains
        gamingSite = 4,          // in gamingSiteDomains
        safeSearchBypass = 8,    // in safeSearchBypassDomains
        serverList = 16,         // in any server blocklist
        blockedServerList = 32,  // in the server blocklist of a blocked category
    };

    DomainIndex();
    ~DomainIndex();
    DomainIndex(DomainIndex&&) noexcept;
    DomainIndex& operator=(DomainIndex&&) noexcept;
    // A copy would point into the original's texts.
    DomainIndex(const DomainIndex&) = delete;
    DomainIndex& operator=(const DomainIndex&) = delete;

    void reserve(std::size_t domains);
    // Adds `flags` to the domain's flags.
    void mark(std::string_view domain, std::uint8_t flags);
    // The domain's flags; 0 for a domain no list names.
    std::uint8_t flagsOf(std::string_view domain) const;
    bool empty() const;
    std::size_t size() const;

    // "gaming" is a blocked category, so the gaming sites are blocked.
    bool gamingBlocked = false;

private:
    struct Table;
    std::unique_ptr<Table> table_;
};

}  // namespace mirelane
