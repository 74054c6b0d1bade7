#include "MirelaneApple/policy/BlocklistEntry.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include <memory>

#include "MirelaneApple/policy/PublicSuffixList.h"

namespace mirelane {

namespace {

struct IdnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* idna() {
    static const std::unique_ptr<UIDNA, IdnaClose> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, IdnaClose> made(uidna_openUTS46(
            UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return instance.get();
}

bool isLowerLDH(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Plain lower-case letters, digits and hyphens in labels of 1 to 63 that do
// not start or end with a hyphen and are no "xn--" form: valid as they are,
// no IDNA mapping needed. Most entries of a list are such names.
bool isPlainHostName(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;  // "xn--" and the reserved forms
        for (char c : label)
            if (!isLowerLDH(c)) return false;
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> BlocklistEntry::toASCII(std::string_view name) {
    if (name.size() > 4 * kMaxLength) return std::nullopt;
    const UIDNA* converter = idna();
    if (!converter) return std::nullopt;
    char out[1024];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(converter, name.data(), static_cast<int32_t>(name.size()), out,
                                                  static_cast<int32_t>(sizeof out), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || length < 0 || length > static_cast<int32_t>(sizeof out)) {
        return std::nullopt;
    }
    return std::string(out, static_cast<std::size_t>(length));
}

namespace {

// The length of a label's Punycode (RFC 3492) encoding, without its "xn--".
std::size_t punycodeLength(const std::vector<char32_t>& label) {
    constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
    const auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        std::uint64_t k = 0;
        while (delta > ((kBase - kTMin) * kTMax) / 2) {
            delta /= kBase - kTMin;
            k += kBase;
        }
        return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    };
    const std::size_t basic = static_cast<std::size_t>(
        std::count_if(label.begin(), label.end(), [](char32_t c) { return c < 0x80; }));
    std::size_t out = basic + (basic > 0 ? 1 : 0);
    std::uint64_t n = 0x80, delta = 0, bias = 72;
    std::size_t handled = basic;
    while (handled < label.size()) {
        std::uint64_t m = UINT64_MAX;
        for (char32_t c : label)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            if (c < n) ++delta;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = kBase;; k += kBase) {
                const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                if (q < t) break;
                ++out;
                q = (q - t) / (kBase - t);
            }
            ++out;
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::size_t>> BlocklistEntry::asciiLabelLengths(std::string_view name) {
    if (name.size() > 4 * kMaxLength) return std::nullopt;
    std::string mapped(name);
    if (const UIDNA* converter = idna()) {
        // UTS #46 writes its output even for a name it finds invalid: the
        // labels it could convert in their ASCII form, the others in Unicode.
        std::string out(4 * 4 * kMaxLength + 64, '\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = uidna_nameToASCII_UTF8(converter, name.data(), static_cast<int32_t>(name.size()),
                                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (U_SUCCESS(status) && length >= 0 && static_cast<std::size_t>(length) <= out.size())
            mapped = out.substr(0, static_cast<std::size_t>(length));
    }
    std::vector<std::size_t> lengths;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(mapped.find('.', start), mapped.size());
        const std::string_view label = std::string_view(mapped).substr(start, end - start);
        if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            lengths.push_back(label.size());
        } else {
            std::vector<char32_t> points;
            for (int32_t i = 0; i < static_cast<int32_t>(label.size());) {
                UChar32 c = 0;
                U8_NEXT(label.data(), i, static_cast<int32_t>(label.size()), c);
                points.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
            }
            lengths.push_back(4 + punycodeLength(points));
        }
        if (end == mapped.size()) break;
        start = end + 1;
    }
    return lengths;
}

std::optional<std::string> BlocklistEntry::normalized(std::string_view entry) {
    // Longer input cannot become a valid name (mapping only removes ignorable
    // characters, a few per label); it is refused before any work.
    if (entry.empty() || entry.size() > 4 * kMaxLength) return std::nullopt;
    if (entry.back() == '.') entry.remove_suffix(1);
    std::string name;
    if (isPlainHostName(entry)) {
        name = std::string(entry);
    } else {
        auto ascii = toASCII(entry);
        if (!ascii) return std::nullopt;
        name = std::move(*ascii);
        if (!name.empty() && name.back() == '.') return std::nullopt;  // "a.b.." and the like
    }
    if (name.empty() || name.size() > kMaxLength) return std::nullopt;
    const std::size_t lastDot = name.rfind('.');
    if (lastDot == std::string::npos) return std::nullopt;  // one label
    const std::string_view top = std::string_view(name).substr(lastDot + 1);
    if (top.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
    if (PublicSuffixList::publicSuffix(name) == name) return std::nullopt;
    return name;
}

}  // namespace mirelane
