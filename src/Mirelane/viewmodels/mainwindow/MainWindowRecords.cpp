#include "Mirelane/viewmodels/mainwindow/MainWindowRecords.h"

#include <array>
#include <random>

namespace mirelane {

namespace {

// A random (version 4) UUID in its upper-case text form.
std::string newUUID() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned value = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

UninstallStep UninstallStep::make(std::string label, bool ok, std::optional<std::string> detail) {
    return UninstallStep{newUUID(), std::move(label), ok, std::move(detail)};
}

}  // namespace mirelane
