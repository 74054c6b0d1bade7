#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace mirelane {

// Fetches a web site's home page the way a desktop browser would and pulls
// out its title and description, for the site categoriser. Best effort:
// every failure gives nothing.
//
// The page is the outside world's, and the fetch runs as root inside the
// child's network, so it only talks to public addresses: loopback, private,
// link-local, site-local, unspecified, shared (100.64/10), benchmarking,
// documentation, discard-only, Teredo, the old 6to4 relay (192.88.99/24),
// multicast and reserved addresses (broadcast included) are refused on every
// connection, redirect hops included, and so are their IPv4-mapped,
// IPv4-compatible, NAT64 and 6to4 forms, single-label host names and
// redirects to anything but http and https. Under a sandbox root only
// loopback would be contacted, so nothing is. No cookies, cache, credentials
// or proxies; the body is cut at 65,536 bytes.
//
// The page is read in one pass, in time linear in its length: no
// backtracking expression runs over text the outside world wrote.
//
// Thread-safe: no mutable state; each fetch has its own connections.
class HostPageFetcher final {
public:
    struct PageSummary {
        std::optional<std::string> title;
        std::optional<std::string> description;
        bool operator==(const PageSummary&) const = default;
    };

    struct Options {
        // Tests only: loopback connections to this port are allowed (their
        // stand-in server listens there). The daemon never sets it.
        std::optional<std::uint16_t> loopbackPortForTesting;
    };

    static constexpr std::string_view userAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36";
    static constexpr std::string_view accept = "text/html,application/xhtml+xml,*/*;q=0.8";
    static constexpr std::size_t maxBodyBytes = 65536;
    static constexpr std::size_t maxTitleCharacters = 200;
    static constexpr std::size_t maxDescriptionCharacters = 300;

    HostPageFetcher();
    explicit HostPageFetcher(Options options);

    // "https://<host>/", then "http://<host>/" when that transfer failed. The
    // first response ends the fetch whatever its status: an HTML or text body
    // is parsed, anything else gives nothing. Blocks for at most two
    // transfers of 8 s each.
    std::optional<PageSummary> fetch(const std::string& host) const;

    // The page's title and its meta (else Open Graph) description, trimmed,
    // entity-decoded and cut to 200 and 300 characters.
    static PageSummary parse(std::string_view html);
    // Replaces the nine common entities, "&amp;" first.
    static std::string decodeEntities(std::string_view text);

    // Whether a connection to this address is refused: loopback (unless the
    // test option names its port) and every address that is not public, also
    // in the IPv6 forms that carry an IPv4 address; under a sandbox root
    // every address but loopback.
    bool isRefusedAddress(const sockaddr& address) const;

private:
    Options options_;
};

}  // namespace mirelane
