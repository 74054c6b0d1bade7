#include "Siftwall/DomainIndex.h"

#include <functional>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

namespace mirelane {

// Open addressing: a miss, the common case of a flow's host, usually costs
// one cache line of the table.
struct DomainIndex::Table {
    boost::unordered_flat_map<std::string_view, std::uint8_t, std::hash<std::string_view>> flags;
};

DomainIndex::DomainIndex() : table_(std::make_unique<Table>()) {}
DomainIndex::~DomainIndex() = default;
DomainIndex::DomainIndex(DomainIndex&&) noexcept = default;
DomainIndex& DomainIndex::operator=(DomainIndex&&) noexcept = default;

void DomainIndex::reserve(std::size_t domains) {
    if (!table_) table_ = std::make_unique<Table>();
    table_->flags.reserve(domains);
}

void DomainIndex::mark(std::string_view domain, std::uint8_t flags) {
    if (!table_) table_ = std::make_unique<Table>();
    table_->flags[domain] |= flags;
}

std::uint8_t DomainIndex::flagsOf(std::string_view domain) const {
    if (!table_) return 0;
    const auto it = table_->flags.find(domain);
    return it == table_->flags.end() ? 0 : it->second;
}

bool DomainIndex::empty() const { return !table_ || table_->flags.empty(); }
std::size_t DomainIndex::size() const { return table_ ? table_->flags.size() : 0; }

}  // namespace mirelane
