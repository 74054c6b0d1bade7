#pragma once

#include <expected>
#include <string>

namespace mirelane {

// What the profiles tool answered: its exit status and the bytes it gave
// back (for a removal or the enrollment report, its standard output and
// standard error as one stream; for a listing, the output file it wrote).
struct ProfileToolOutput {
    int exitStatus = 0;
    std::string output;
};

// The system's configuration-profile tool and the computer's
// device-management enrollment. The installed profiles themselves are read
// as files from the store folder (Paths::configurationProfileStore()); this
// facility answers what only the tool can.
//
// Every error is the description of why the tool could not be started.
class ProfileStore {
public:
    virtual ~ProfileStore() = default;
    // The installed profiles as the tool lists them ("profiles show -type
    // configuration -output <file>"): the exit status and the bytes of the
    // output file, empty when it wrote none.
    virtual std::expected<ProfileToolOutput, std::string> showConfiguration() = 0;
    // Removes one profile ("profiles remove -identifier <identifier>").
    virtual std::expected<ProfileToolOutput, std::string> remove(const std::string& identifier) = 0;
    // The enrollment report ("profiles status -type enrollment").
    virtual std::expected<ProfileToolOutput, std::string> enrollmentStatus() = 0;
};

}  // namespace mirelane
