#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

struct Flow;

// The host texts the filter decides on. Hosts are compared lower-cased,
// label by label; no public-suffix logic takes part.
namespace hostnames {

// The labels of a host: split at "." with empty pieces dropped ("a..b." has
// the labels a and b).
std::vector<std::string_view> labels(std::string_view host);

// The parent suffixes of a host of n labels: labels i … n−1 joined with ".",
// for i = 1 … n−1 (for w.x.y.z: x.y.z, y.z, z). None for fewer than two labels.
std::vector<std::string> parentSuffixes(std::string_view host);

// The host a flow is decided for: its URL's host, else a socket flow's
// remote host name, else its remote endpoint's host name (possibly empty).
std::optional<std::string> flowHost(const Flow& flow);

// A text that holds ":" or is four dot-separated decimal integers (an
// optional sign, digits, within 64 bits; no 0–255 check).
bool isIPLiteral(std::string_view host);
// fe80:…, ff…:…, 169.254.x.x, 224–239.x.x.x and 255.x.x.x.
bool isLinkLocalOrMulticast(std::string_view host);
// .local, .arpa, loopback, link-local, unique-local, multicast and the
// private IPv4 ranges.
bool isLocalOrPrivateHost(std::string_view host);
// The site a host counts under: its last two labels, lower-cased; a host of
// fewer labels, lower-cased, unchanged.
std::string apexOf(std::string_view host);

}  // namespace hostnames
}  // namespace mirelane
