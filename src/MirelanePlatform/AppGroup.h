#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mirelane {

// App-group containers: a folder per group that the programs of one group
// (the app, the daemon, the extensions) share. The containers live in one
// configured folder, by default "/Library/Group Containers" under the
// filesystem root; a set without containers answers none for every group.
class AppGroup {
public:
    // The group of all Mirelane programs.
    static constexpr std::string_view kMirelaneGroup = "group.local.mirelane";

    // containersFolder: where the groups' containers are; none: no containers.
    explicit AppGroup(std::optional<std::filesystem::path> containersFolder);
    // <root>/Library/Group Containers
    static AppGroup standard();
    static AppGroup none();

    // The group's container folder, created (0755) when missing; none when
    // there are no containers, the group identifier is not a plain name, or
    // the folder cannot be created.
    std::optional<std::filesystem::path> containerPath(std::string_view groupId) const;

private:
    std::optional<std::filesystem::path> containersFolder_;
};

}  // namespace mirelane
