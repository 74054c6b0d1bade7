#include "MirelanePlatform/AppGroup.h"

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

AppGroup::AppGroup(std::optional<std::filesystem::path> containersFolder)
    : containersFolder_(std::move(containersFolder)) {}

AppGroup AppGroup::standard() { return AppGroup(Paths::under("/Library/Group Containers")); }

AppGroup AppGroup::none() { return AppGroup(std::nullopt); }

std::optional<std::filesystem::path> AppGroup::containerPath(std::string_view groupId) const {
    if (!containersFolder_) return std::nullopt;
    // A group identifier names one folder: nothing that could climb out.
    if (groupId.empty() || groupId.front() == '.' || groupId.find('/') != std::string_view::npos ||
        groupId.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::filesystem::path folder = *containersFolder_ / std::string(groupId);
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return folder;
    if (!files::makeDirectories(folder, 0755)) return std::nullopt;
    return folder;
}

}  // namespace mirelane
