#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// The rule of a custom authorization right: who may obtain it, for how long,
// and the text shown when someone is asked to.
struct AdminRightRule {
    std::string ruleClass;    // "user"
    std::string group;        // "admin"
    std::int64_t timeout = 0;
    bool shared = false;
    std::string description;  // the prompt text
};

// The system's authorization database, as far as the daemon defines rights in
// it. A sim backend stands in for it; a polkit action is its Linux form.
class AdminRights {
public:
    virtual ~AdminRights() = default;
    // Absent when the database cannot be reached; otherwise whether a right of
    // that name is defined.
    virtual std::optional<bool> rightExists(std::string_view name) = 0;
    // Defines a right. 0 on success, else the database's status code.
    virtual std::int32_t setRight(std::string_view name, const AdminRightRule& rule) = 0;
};

}  // namespace mirelane
