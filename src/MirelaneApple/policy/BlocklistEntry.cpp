#include "MirelaneApple/policy/BlocklistEntry.h"

#include <unicode/uidna.h>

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
