#include "MirelanePlatform/AccountAdmin.h"

#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneSharedCore/UTF8.h"

namespace mirelane {

namespace {

}  // namespace

std::string describeAccountToolFailure(std::string_view tool, const AccountToolFailure& failure) {
    const std::string name(tool);
    if (failure.launchError) return name + " failed to launch: " + *failure.launchError;
    // Output that is not UTF-8 counts as blank: the status is all we can say.
    const std::string_view error =
        isValidUTF8(failure.standardError) ? PolicyText::trimmed(failure.standardError) : std::string_view();
    if (!error.empty()) return name + ": " + std::string(error);
    return name + " exited with status " + std::to_string(failure.exitStatus) + ".";
}

namespace {

// dscl's exit statuses for a record or attribute it cannot find, and for a
// command it does not understand.
constexpr int kRecordNotFound = 56;
constexpr int kNoSuchKey = 181;
constexpr int kUsage = 64;

}  // namespace

DirectoryToolRun answerDirectoryQuery(const std::vector<DirectoryAccount>& accounts,
                                      const std::optional<std::vector<std::string>>& administrators,
                                      const std::vector<std::string>& arguments) {
    DirectoryToolRun run;
    if (arguments.size() == 3 && arguments[0] == "." && arguments[1] == "-list" && arguments[2] == "/Users") {
        for (const auto& account : accounts) run.output += account.name + "\n";
        return run;
    }
    if (arguments.size() != 4 || arguments[0] != "." || arguments[1] != "-read") return {std::nullopt, kUsage, {}};
    const std::string& record = arguments[2];
    const std::string& key = arguments[3];
    if (record == "/Groups/admin" && key == "GroupMembership") {
        if (!administrators) return {std::nullopt, kRecordNotFound, {}};
        // A group without members reads as one: nobody administers.
        run.output = "GroupMembership:";
        for (const auto& name : *administrators) run.output += " " + name;
        run.output += "\n";
        return run;
    }
    constexpr std::string_view kUsers = "/Users/";
    if (!record.starts_with(kUsers)) return {std::nullopt, kRecordNotFound, {}};
    const std::string name = record.substr(kUsers.size());
    const DirectoryAccount* found = nullptr;
    for (const auto& account : accounts) {
        if (account.name == name) found = &account;
    }
    if (!found) return {std::nullopt, kRecordNotFound, {}};
    if (key == "UserShell") {
        if (!found->shell) return {std::nullopt, kNoSuchKey, {}};
        run.output = "UserShell: " + *found->shell + "\n";
        return run;
    }
    if (key == "RealName") {
        if (found->realName.empty()) return {std::nullopt, kNoSuchKey, {}};
        // dscl puts a value holding blanks on a line of its own.
        const bool blanks = found->realName.find_first_of(" \t") != std::string::npos;
        run.output = blanks ? "RealName:\n " + found->realName + "\n" : "RealName: " + found->realName + "\n";
        return run;
    }
    return {std::nullopt, kNoSuchKey, {}};
}

}  // namespace mirelane
