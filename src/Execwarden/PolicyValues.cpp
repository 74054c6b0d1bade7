#include "Execwarden/PolicyValues.h"

#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane::execwarden {

namespace {

constexpr std::array<unsigned char, 256> kAsciiLower = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    return t;
}();

void prepareSearch(PolicyValues& v) {
    v.browserFragmentSearch.clear();
    for (const auto& f : v.browserAppPathFragments) v.browserFragmentSearch.emplace_back(f);
}

std::vector<std::string> protectedPathsWith(const ExecwardenPaths& paths, const std::vector<std::string>& extra) {
    std::vector<std::string> out = paths.baseProtectedPaths;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace

PathFragment::PathFragment(std::string lowerCased) : text_(std::move(lowerCased)) {
    const std::size_t m = text_.size();
    skip_.fill(static_cast<std::uint32_t>(m == 0 ? 1 : m));
    for (std::size_t i = 0; i + 1 < m; ++i)
        skip_[static_cast<unsigned char>(text_[i])] = static_cast<std::uint32_t>(m - 1 - i);
}

namespace {

template <bool Fold>
bool horspool(const unsigned char* p, std::size_t n, const std::string& fragment,
              const std::array<std::uint32_t, 256>& skip) {
    const std::size_t m = fragment.size();
    const auto* f = reinterpret_cast<const unsigned char*>(fragment.data());
    const unsigned char last = f[m - 1];
    for (std::size_t pos = 0; pos + m <= n;) {
        const unsigned char c = Fold ? kAsciiLower[p[pos + m - 1]] : p[pos + m - 1];
        if (c == last) {
            std::size_t j = 0;
            while (j + 1 < m && (Fold ? kAsciiLower[p[pos + j]] : p[pos + j]) == f[j]) ++j;
            if (j + 1 == m) return true;
        }
        pos += skip[c];
    }
    return false;
}

}  // namespace

bool PathFragment::occursIn(std::string_view path, bool asciiFold) const {
    if (text_.empty()) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    return asciiFold ? horspool<true>(p, path.size(), text_, skip_) : horspool<false>(p, path.size(), text_, skip_);
}

PolicyValues PolicyValues::defaults(const ExecwardenPaths& paths) {
    PolicyValues v;
    for (auto f : kDefaultBrowserFragments) v.browserAppPathFragments.emplace_back(f);
    prepareSearch(v);
    v.protectedPaths = protectedPathsWith(paths, paths.defaultExtraPaths);
    return v;
}

PolicyValues PolicyValues::fromPolicy(const ESPolicy& policy, const ExecwardenPaths& paths) {
    PolicyValues v = defaults(paths);
    v.blockedTeamIds = TextSet(policy.blockedTeamIds.begin(), policy.blockedTeamIds.end());
    v.tamperProtection = policy.tamperProtection.value_or(false);
    v.dormantMode = policy.dormantMode.value_or(false);
    v.lockdownMode = policy.lockdownMode.value_or(false);
    if (policy.lockdownAllowlist)
        v.lockdownAllowlist = TextSet(policy.lockdownAllowlist->begin(), policy.lockdownAllowlist->end());
    v.lockdownUID = policy.lockdownUID;
    if (policy.blockedBrowserBundleIds)
        for (const auto& id : *policy.blockedBrowserBundleIds) v.blockedBrowserBundleIds.insert(PolicyText::lowercased(id));
    if (policy.browserAppPathFragments) {
        v.browserAppPathFragments.clear();
        for (const auto& f : *policy.browserAppPathFragments) v.browserAppPathFragments.push_back(PolicyText::lowercased(f));
        prepareSearch(v);
    }
    if (policy.protectedPathExtra) {
        std::vector<std::string> extra;
        for (const auto& p : *policy.protectedPathExtra) extra.push_back(ExecwardenPaths::systemPath(p));
        v.protectedPaths = protectedPathsWith(paths, extra);
    }
    return v;
}

}  // namespace mirelane::execwarden
