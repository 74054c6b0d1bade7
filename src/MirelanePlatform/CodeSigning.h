#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace mirelane {

class ProcessRunner;

// The code-signing identity of a program file, as its static signature
// states it.
struct CodeSigningIdentity {
    // The signer's Team ID; none for an ad-hoc or platform signature.
    std::optional<std::string> teamId;
    // The signing identifier (usually the bundle identifier).
    std::optional<std::string> signingId;
    // Signed as part of the operating system.
    bool platformBinary = false;
    bool operator==(const CodeSigningIdentity&) const = default;
};

// The signing identity of a running process: its main executable's Team ID
// and path, and the rest of what its signature states. Which app a process
// is comes from the signature (Team ID and signing identifier together),
// never from the path, which anyone can choose.
struct ProcessSigningInfo {
    std::optional<std::string> teamId;
    std::optional<std::string> mainExecutablePath;
    std::optional<std::string> signingId;
    bool platformBinary = false;
    // The process runs but its program could not be opened, not even by root
    // (a user's FUSE mount without allow_other): no identity is known, and
    // `userId` is the process's real user.
    bool programUnread = false;
    std::optional<std::uint32_t> userId;
    bool operator==(const ProcessSigningInfo&) const = default;
};

// The Mac's code-signing tool and how long a display may take.
struct CodesignTool {
    std::filesystem::path program = "/usr/bin/codesign";
    std::chrono::milliseconds limit{10'000};
};

// Reads files' and processes' code signatures. Safe to call from any thread.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // The static signature of the file at `path`; null when the file is
    // unsigned or cannot be read. A backend may hand out the same shared
    // value to every caller, so a hot path costs no copy.
    virtual std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view path) const = 0;
    // The same for the file open at `fd`, read through that descriptor (from
    // its start; its offset is left alone), so a file swapped in behind a
    // path cannot lend its identity.
    virtual std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int fd) const = 0;
    // The same, telling apart a file that was not read (a backend may put off
    // reading files whose owner already has many being read): unexpected
    // then, and the file counts as an unknown program. By default every file
    // is read.
    struct Unread {};
    virtual std::expected<std::shared_ptr<const CodeSigningIdentity>, Unread> identityOfOpenFileIfRead(int fd) const {
        return identityOfOpenFile(fd);
    }
    // The process an audit token (32 bytes) names; nothing when the token
    // names no process that can be found. A process whose executable carries
    // no signature has a path and no Team ID.
    virtual std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t> token) const = 0;
    // Moves on whenever the identities files are given may have changed (a
    // signer table edited); 0 where they never change.
    virtual std::uint64_t identitiesGeneration() const { return 0; }

    // The user on whose behalf the calling thread reads files until it ends
    // (the process whose launch or open it judges), found only when a file
    // must be read. A backend that shares its reading out (see
    // identityOfOpenFileIfRead) charges each reading to that user, whoever
    // owns the file; root's own are not bounded. Scopes nest, the innermost
    // counting. `stopped`, when given: once it is set, a reading under way
    // in the scope ends at once, with no digest (the one it is done for has
    // stopped and answers nothing any more). `onWait`, when given, is told
    // (true) when the thread is about to wait for a reading another thread
    // does, or for its turn to be read, and (false) when that wait is over:
    // a pool of threads can lend one more meanwhile. `answered`, when given:
    // once it is set, the one the reading is for has had its answer
    // otherwise (a deadline passed), and a wait for its turn ends unread.
    class ReadingFor {
    public:
        explicit ReadingFor(std::function<uid_t()> user, const std::atomic<bool>* stopped = nullptr,
                            std::function<void(bool)> onWait = {}, const std::atomic<bool>* answered = nullptr);
        ~ReadingFor();
        ReadingFor(const ReadingFor&) = delete;
        ReadingFor& operator=(const ReadingFor&) = delete;
        // The user of the calling thread's innermost scope (looked up at the
        // first ask); none outside any.
        static std::optional<uid_t> current();
        // Whether the calling thread's innermost scope was stopped.
        static bool stopped();
        // Whether the calling thread's innermost scope had its answer
        // otherwise already; and whether it can tell (`answered` given), so
        // that a wait for its turn has an end.
        static bool answered();
        static bool answerable();
        // Tells the calling thread's innermost scope that it waits for
        // another thread's reading (true), or no longer does (false).
        static void waiting(bool waits);

    private:
        std::function<uid_t()> user_;
        const std::atomic<bool>* stopped_;
        std::function<void(bool)> onWait_;
        const std::atomic<bool>* answered_;
        std::optional<uid_t> known_;
        ReadingFor* outer_;
    };

    // The code hash of a bundle (its code directory's hash); nothing for an
    // unsigned bundle or one that cannot be read. Blocks while it reads.
    // Here, with no code signatures, it is bundleExecutableDigest().
    virtual std::optional<std::string> bundleCodeHash(const std::filesystem::path& bundle) const;

    // The lower-case SHA-256 of a bundle's main executable,
    // Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>; nothing
    // without one. Digests are kept while the file's device, inode, size and
    // times stay the same.
    static std::optional<std::string> bundleExecutableDigest(const std::filesystem::path& bundle);

    // The Mac's way, through its code-signing tool: "<tool> -dvvv <bundle>",
    // both pipes drained, at most `limit`; the tool writes its display to
    // standard error, whose first line beginning "CDHash=" gives the hash
    // (the rest of the line, trimmed). Nothing when the tool cannot start,
    // fails, runs out of time or prints no such line.
    static std::optional<std::string> codeHashByCodesign(ProcessRunner& runner, const std::filesystem::path& bundle,
                                                         const CodesignTool& tool = CodesignTool());
    // The "CDHash=" value of the tool's display.
    static std::optional<std::string> cdHashFromCodesignDisplay(std::string_view display);
};

}  // namespace mirelane
