#include "Execwarden/PolicyValues.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane::execwarden {

namespace {

constexpr std::array<unsigned char, 256> kAsciiLower = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    return t;
}();

void prepareSearch(PolicyValues& v) { v.browserFragmentSearch = FragmentSet(v.browserAppPathFragments); }

// The path as the kernel names a file opened there: the part that exists
// resolved (links followed, as Debian's /lib leads to /usr/lib), the rest
// as written.
std::string resolvedForm(const std::string& path) {
    std::error_code error;
    std::string resolved = std::filesystem::weakly_canonical(path, error).string();
    if (error || resolved.empty()) return path;
    if (path.ends_with('/') && !resolved.ends_with('/')) resolved.push_back('/');
    return resolved;
}

// Each path as written, then its resolved form where that differs.
std::vector<std::string> protectedPathsWith(const ExecwardenPaths& paths, const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (const auto* list : {&paths.baseProtectedPaths, &extra}) out.insert(out.end(), list->begin(), list->end());
    const std::size_t written = out.size();
    for (std::size_t i = 0; i < written; ++i)
        if (auto resolved = resolvedForm(out[i]); resolved != out[i]) out.push_back(std::move(resolved));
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

namespace {

// Four bytes as one number, big-endian, ASCII letters lower-cased.
std::uint32_t foldedBlock(const unsigned char* p) {
    return (std::uint32_t{kAsciiLower[p[0]]} << 24) | (std::uint32_t{kAsciiLower[p[1]]} << 16) |
           (std::uint32_t{kAsciiLower[p[2]]} << 8) | std::uint32_t{kAsciiLower[p[3]]};
}

}  // namespace

FragmentSet::FragmentSet(const std::vector<std::string>& lowerCased) : count_(lowerCased.size()) {
    for (const auto& f : lowerCased) {
        if (f.empty()) {
            hasEmpty_ = true;
        } else if (f.size() < 4) {
            short_.emplace_back(f);
        } else {
            long_.push_back(f);
            shortest_ = shortest_ == 0 ? f.size() : std::min(shortest_, f.size());
        }
    }
    if (long_.empty()) return;
    // Fragments that all begin with one byte case folding leaves alone (the
    // "/" of a path component) are looked for only where that byte stands.
    const auto first = static_cast<unsigned char>(long_.front().front());
    if (short_.empty() && !hasEmpty_ && kAsciiLower[first] == first && !(first >= 'a' && first <= 'z') &&
        std::ranges::all_of(long_, [first](const std::string& f) { return static_cast<unsigned char>(f.front()) == first; })) {
        anchor_ = first;
        for (const auto& f : long_) {
            const std::uint32_t s = slot(foldedBlock(reinterpret_cast<const unsigned char*>(f.data())));
            heads_[s / 64] |= std::uint64_t{1} << (s % 64);
        }
    }
    // A block seen nowhere in the fragments' first m bytes moves the search
    // past it; one that ends q bytes before the m-th byte of a fragment moves
    // it q at most. Hash collisions only shorten moves.
    const std::size_t m = shortest_;
    const std::size_t most = std::min<std::size_t>(m - 3, 255);
    shift_.fill(static_cast<std::uint8_t>(most));
    for (const auto& f : long_) {
        const auto* t = reinterpret_cast<const unsigned char*>(f.data());
        for (std::size_t end = 4; end <= m; ++end) {
            const std::size_t move = m - end;
            auto& s = shift_[slot(foldedBlock(t + end - 4))];
            s = static_cast<std::uint8_t>(std::min<std::size_t>(s, move));
        }
    }
}

bool FragmentSet::occursIn(std::string_view path) const {
    if (hasEmpty_) return true;
    for (const auto& f : short_)
        if (f.occursIn(path, true)) return true;
    if (long_.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    const std::size_t n = path.size();
    const std::size_t m = shortest_;
    if (anchor_ >= 0) {
        if (n < m) return false;
        const unsigned char* const last = p + (n - m);
        for (const unsigned char* at = p; at <= last; ++at) {
            at = static_cast<const unsigned char*>(std::memchr(at, anchor_, static_cast<std::size_t>(last - at) + 1));
            if (!at) return false;
            const std::uint32_t s = slot(foldedBlock(at));
            if (!(heads_[s / 64] & (std::uint64_t{1} << (s % 64)))) continue;
            const std::size_t left = n - static_cast<std::size_t>(at - p);
            for (const auto& f : long_) {
                if (f.size() > left) continue;
                const auto* t = reinterpret_cast<const unsigned char*>(f.data());
                std::size_t j = 0;
                while (j < f.size() && kAsciiLower[at[j]] == t[j]) ++j;
                if (j == f.size()) return true;
            }
        }
        return false;
    }
    for (std::size_t pos = 0; pos + m <= n;) {
        const std::uint8_t move = shift_[slot(foldedBlock(p + pos + m - 4))];
        if (move != 0) {
            pos += move;
            continue;
        }
        for (const auto& f : long_) {
            if (f.size() > n - pos) continue;
            const auto* t = reinterpret_cast<const unsigned char*>(f.data());
            std::size_t j = 0;
            while (j < f.size() && kAsciiLower[p[pos + j]] == t[j]) ++j;
            if (j == f.size()) return true;
        }
        ++pos;
    }
    return false;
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
