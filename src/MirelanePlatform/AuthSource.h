#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mirelane {

// The authorisation events an exec guard can subscribe to. Each one holds the
// operation until the guard answers it.
enum class AuthKind { exec, unlink, rename, open, signal };

// The open flags of an open request, in the kernel's file-flag values (FREAD,
// FWRITE, ...), whatever the backend's own numbering.
namespace authopen {
inline constexpr std::uint32_t kRead = 0x1;
inline constexpr std::uint32_t kWrite = 0x2;
inline constexpr std::uint32_t kAppend = 0x8;
inline constexpr std::uint32_t kCreate = 0x200;  // the open may create the file
inline constexpr std::uint32_t kTruncate = 0x400;
// The answer that grants an open everything it asked for.
inline constexpr std::uint32_t kAllFlags = 0xFFFFFFFF;
}  // namespace authopen

// The process that performs the operation.
struct AuthProcess {
    pid_t pid = 0;
    uid_t realUid = 0;
    std::optional<std::string> executable;
    // The process's code-signing Team ID, when it has one.
    std::optional<std::string> teamId;
    // Signed as part of the operating system.
    bool platformBinary = false;
};

// The process a signal is aimed at.
struct AuthTargetProcess {
    pid_t pid = 0;
    std::optional<std::string> executable;
};

// Where a rename goes: onto an existing file, or to a new name in a folder.
struct AuthRenameDestination {
    enum class Type { existingFile, newPath };
    Type type = Type::newPath;
    std::optional<std::string> file;    // existingFile: that file's path
    std::optional<std::string> folder;  // newPath: the destination folder
    std::optional<std::string> name;    // newPath: the new file name
};

// One authorisation message. The signal numbers are the Mac's (SIGSTOP is
// 17), as the guard's rules are written in them.
struct AuthMessage {
    AuthKind kind = AuthKind::exec;
    // exec: the executable of the new program; open and unlink: the file;
    // rename: the source. None where the platform cannot name it (Linux names
    // no path of PATH_MAX or more): the file is then known by its descriptor
    // alone.
    std::optional<std::string> path;
    std::optional<AuthRenameDestination> destination;  // rename
    std::uint32_t openFlags = 0;                       // open: the requested flags
    int signal = 0;                                    // signal
    std::optional<AuthTargetProcess> target;           // signal
    AuthProcess process;                               // the instigator
    // exec and open: the file itself, open for reading while the message
    // waits for its answer (-1 when the platform gives none). Its identity is
    // read through it, so a file swapped in behind the path cannot lend its
    // own.
    int fileDescriptor = -1;
    // Where reading them costs several system calls, a source may leave
    // `process` and `openFlags` unread and give this instead: it fills both
    // into the message it is given. A handler that needs them reads them
    // through withDetails(); most decisions never do.
    std::function<void(AuthMessage&)> readDetails;
    // exec and open: whether the file's content may have changed while it
    // was judged: someone had it open for writing when the judging began,
    // or opened it for writing since. Asked once the content has been read,
    // just before an answer that lets it through. Not given where the
    // platform cannot tell (then it never changed).
    std::function<bool()> contentMayHaveChanged;
    bool contentUnsteady() const { return contentMayHaveChanged && contentMayHaveChanged(); }

    bool detailsDeferred() const { return static_cast<bool>(readDetails); }
    // The message itself when nothing was deferred; otherwise a copy, kept
    // in `storage`, with `process` and `openFlags` read.
    const AuthMessage& withDetails(std::optional<AuthMessage>& storage) const;
};

enum class AuthResult { allow, deny };

// An answer: a result, or the flags an open is granted. `cache` says that
// the answer holds for any process opening the same unchanged file under the
// policy in force, so the platform may give it again without asking until
// the file changes or AuthSource::clearCache() runs.
struct AuthAnswer {
    std::optional<AuthResult> result;
    std::optional<std::uint32_t> flags;
    bool cache = false;
    bool operator==(const AuthAnswer&) const = default;
};

// Takes exactly one answer for one message: exec, unlink, rename and signal
// are answered with respond(), open with respondFlags(). A second answer, or
// one of the wrong form, is refused (false) and never reaches the platform.
class AuthResponder {
public:
    using Deliver = std::function<void(const AuthAnswer&)>;
    AuthResponder(AuthKind kind, Deliver deliver);
    AuthResponder(const AuthResponder&) = delete;
    AuthResponder& operator=(const AuthResponder&) = delete;

    bool respond(AuthResult result);
    // `cache`: see AuthAnswer. A source may ignore it.
    bool respondFlags(std::uint32_t flags, bool cache = false);
    bool answered() const { return answered_.load(); }
    AuthKind kind() const { return kind_; }

private:
    bool deliverOnce(const AuthAnswer& answer);

    AuthKind kind_;
    Deliver deliver_;
    std::atomic<bool> answered_{false};
};

// Why a source could not start.
struct AuthSourceError {
    enum class Stage { createClient, subscribe };
    Stage stage = Stage::createClient;
    // For createClient: the platform's description of its result code.
    std::string description;
};

// The platform's authorisation events: a client that receives each message
// on one of the source's delivery threads, where the handler must answer it
// before returning; a source may run several handlers at once. Nothing is
// cached unless an answer says it may be: every other operation reaches the
// handler.
class AuthSource {
public:
    using Handler = std::function<void(const AuthMessage&, AuthResponder&)>;

    virtual ~AuthSource() = default;

    // Creates the client with `handler`, then subscribes to `kinds` in one
    // call. Messages flow from then on.
    virtual std::expected<void, AuthSourceError> start(const std::vector<AuthKind>& kinds, Handler handler) = 0;
    // Unsubscribes from everything and deletes the client; no message reaches
    // the handler afterwards. Idempotent.
    virtual void stop() = 0;
    // Forgets every cached answer (the policy they followed has changed): the
    // next operation on each file reaches the handler again.
    virtual void clearCache() {}
};

}  // namespace mirelane
