#include "Siftwall/ServerName.h"

#include <unicode/utf8.h>

#include "MirelaneSharedCore/UTF8.h"

namespace mirelane {

namespace {

// A view of the delivered bytes whose every read is checked against its end.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size(); }
    std::optional<std::size_t> u8(std::size_t at) const {
        if (at >= bytes_.size()) return std::nullopt;
        return bytes_[at];
    }
    std::optional<std::size_t> u16(std::size_t at) const {
        if (at > bytes_.size() || bytes_.size() - at < 2) return std::nullopt;
        return (std::size_t{bytes_[at]} << 8) | bytes_[at + 1];
    }
    std::optional<std::span<const std::uint8_t>> range(std::size_t from, std::size_t to) const {
        if (from > to || to > bytes_.size()) return std::nullopt;
        return bytes_.subspan(from, to - from);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

constexpr std::size_t kRecordHandshake = 22;
constexpr std::size_t kClientHello = 1;
constexpr std::size_t kServerNameExtension = 0;
constexpr std::size_t kHostNameType = 0;

}  // namespace

std::optional<std::string> extractServerName(std::span<const std::uint8_t> data) {
    const Bytes b(data);
    const std::size_t n = b.size();
    if (n < 5 || b.u8(0) != kRecordHandshake) return std::nullopt;
    if (n < 9 || b.u8(5) != kClientHello) return std::nullopt;
    if (n <= 43) return std::nullopt;
    const std::size_t s = *b.u8(43);
    if (n < 46 + s) return std::nullopt;
    const auto c = b.u16(44 + s);
    if (!c) return std::nullopt;
    const std::size_t p = 46 + s + *c;
    if (p >= n) return std::nullopt;
    const std::size_t m = *b.u8(p);
    const std::size_t q = p + 1 + m;
    if (n < q + 2) return std::nullopt;
    const std::size_t L = *b.u16(q);
    const std::size_t end = q + 2 + L;
    if (end > n) return std::nullopt;

    std::size_t e = q + 2;
    std::size_t next = 0;
    for (;;) {
        if (e + 4 > end) return std::nullopt;
        const std::size_t len = *b.u16(e + 2);
        next = e + 4 + len;
        if (next > end) return std::nullopt;
        if (*b.u16(e) == kServerNameExtension) {
            if (len < 5) return std::nullopt;
            break;
        }
        e = next;
    }
    if (b.u8(e + 6) != kHostNameType) return std::nullopt;
    const auto k = b.u16(e + 7);
    if (!k) return std::nullopt;
    const std::size_t start = e + 9;
    const std::size_t stop = start + *k;
    if (stop > next) return std::nullopt;
    const auto name = b.range(start, stop);
    if (!name || !isValidUTF8(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()))) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(name->data()), name->size());
}

}  // namespace mirelane
