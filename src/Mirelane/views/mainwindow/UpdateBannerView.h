#pragma once

// Placeholder until the update banner is built with the protection
// management: the least form of the banner, which only names the update the
// daemon offers. Its phase starts idle and it has no error.

#include <QWidget>

#include "MirelaneApple/api/DaemonStatus.h"

namespace mirelane {

class UpdateBannerView final : public QWidget {
public:
    enum class Phase { idle };
    explicit UpdateBannerView(const AvailableUpdate& update, QWidget* parent = nullptr);
    const AvailableUpdate& update() const { return update_; }
    Phase phase() const { return Phase::idle; }

private:
    AvailableUpdate update_;
};

}  // namespace mirelane
