#pragma once

#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// The registration of one device with the server.
struct MLDeviceRegistration {
    enum class DeviceType { macChild, iosParent, macParent };

    std::string publicKey;
    DeviceType deviceType = DeviceType::macChild;
    std::string osVersion;
    std::string appVersion;
};

template <>
struct ClosedSet<MLDeviceRegistration::DeviceType> {
    using E = MLDeviceRegistration::DeviceType;
    static constexpr std::string_view typeName = "DeviceType";
    static constexpr std::array cases{std::pair{E::macChild, std::string_view("mac_child")},
                                      std::pair{E::iosParent, std::string_view("ios_parent")},
                                      std::pair{E::macParent, std::string_view("mac_parent")}};
};

MIRELANE_DECLARE_CODABLE(MLDeviceRegistration);

}  // namespace mirelane
