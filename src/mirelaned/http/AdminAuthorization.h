#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "MirelanePlatform/AdminRights.h"
#include "MirelanePlatform/base/Clock.h"
#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

// Administrator proof for the routes that change protections or reveal keys.
//
// POST /auth-challenge writes a challenge file that only root can read into
// the run folder and answers its nonce and path. The file holds a secret of
// its own, never sent by the daemon: the caller proves that an administrator
// read the file by sending "X-Admin-Auth: <nonce>:<file content>". A
// single-use challenge ("challenge-<nonce>") is consumed by the first request
// that removes it; a session challenge ("session-challenge-<nonce>") may be
// presented again for 60 seconds. Stale files are swept every 60 seconds.
class AdminAuthorization {
public:
    static constexpr std::chrono::seconds kMaximumAge{60};
    // Unused challenge files (of both kinds) at once. Any local user may ask
    // for one; beyond this the request is answered 429 and nothing is
    // written, so the run folder cannot be filled between two sweeps.
    static constexpr std::size_t kMaxOutstanding = 64;
    // The shares of that, by the caller's peer credentials: each ordinary
    // user holds at most kMaxPerUser, and ordinary users together (with the
    // files of an earlier run, whose askers are unknown) at most
    // kMaxOutstanding - kReservedForAdministrators, so that root, the
    // daemon's own user and the administrators always find room (they are
    // bound by kMaxOutstanding alone).
    static constexpr std::size_t kMaxPerUser = 8;
    static constexpr std::size_t kReservedForAdministrators = 16;
    // How long an answer of isAdministrator is used before it is asked again.
    static constexpr std::chrono::seconds kAdministratorAnswerLifetime{60};

    // `clock` dates the challenge files and measures their age.
    // `isAdministrator` tells whether a user is an administrator (none: only
    // root and the daemon's own user count as such); it is asked only for a
    // caller that has used up an ordinary user's share.
    explicit AdminAuthorization(const Clock& clock = Clock::system(),
                                std::function<bool(uid_t)> isAdministrator = {});

    // The handler of POST /auth-challenge; "?session=true" asks for a session
    // challenge. 500 when the file cannot be created, 429 when the caller's
    // share or the 64 are outstanding.
    HTTPResponse handleAuthChallenge(const HTTPRequest& request) const;

    // Accepts, and consumes, a single-use challenge. Of two requests with the
    // same header only the one that removes the file is accepted.
    bool verifyAdminChallenge(const std::optional<std::string>& header) const;
    // Accepts a session challenge no older than 60 seconds, leaving it in
    // place; an older one is removed and refused. Refuses when the file's age
    // cannot be read.
    bool verifySessionChallenge(const std::optional<std::string>& header) const;

    // Removes challenge files older than 60 seconds; nothing else in the folder.
    void sweepChallengeFiles() const;

private:
    struct Outstanding {
        std::size_t total = 0;
        std::size_t ordinary = 0;  // of ordinary users, and of unknown askers
        std::size_t caller = 0;    // of the calling user
    };
    // Counts the challenge files in the run folder, forgetting the askers of
    // files that are gone (under issueMutex_).
    Outstanding outstandingChallenges(std::optional<uid_t> caller) const;
    // Root, the daemon's own user or an administrator (asked without
    // issueMutex_ held; answers kept for kAdministratorAnswerLifetime).
    bool isPrivileged(uid_t uid) const;

    const Clock& clock_;
    std::function<bool(uid_t)> isAdministrator_;
    // Counting the outstanding files and adding one is one step.
    mutable std::mutex issueMutex_;
    // Who asked for each challenge file of this run, by file name.
    struct Asker {
        std::optional<uid_t> uid;
        bool privileged = false;
    };
    mutable std::map<std::string, Asker> askers_;
    struct Answer {
        bool administrator = false;
        Date askedAt;
    };
    mutable std::mutex administratorsMutex_;
    mutable std::map<uid_t, Answer> administrators_;  // guarded by administratorsMutex_
};

// The name of the authorization right the daemon defines.
inline constexpr const char* kAdminRightName = "local.mirelane.admin";

// Defines the right local.mirelane.admin when the database lacks it; an
// existing right is left as it is. Outcomes go to `diagLog`.
void registerAdminRight(AdminRights& rights, const std::function<void(const std::string&)>& diagLog);

}  // namespace mirelane
