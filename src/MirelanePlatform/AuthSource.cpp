#include "MirelanePlatform/AuthSource.h"

namespace mirelane {

AuthResponder::AuthResponder(AuthKind kind, Deliver deliver) : kind_(kind), deliver_(std::move(deliver)) {}

bool AuthResponder::respond(AuthResult result) {
    if (kind_ == AuthKind::open) return false;
    return deliverOnce(AuthAnswer{.result = result, .flags = std::nullopt});
}

bool AuthResponder::respondFlags(std::uint32_t flags, bool cache) {
    if (kind_ != AuthKind::open) return false;
    return deliverOnce(AuthAnswer{.result = std::nullopt, .flags = flags, .cache = cache});
}

const AuthMessage& AuthMessage::withDetails(std::optional<AuthMessage>& storage) const {
    if (!readDetails) return *this;
    storage.emplace(*this);
    storage->readDetails = nullptr;
    readDetails(*storage);
    return *storage;
}

bool AuthResponder::deliverOnce(const AuthAnswer& answer) {
    if (answered_.exchange(true)) return false;
    if (deliver_) deliver_(answer);
    return true;
}

}  // namespace mirelane
