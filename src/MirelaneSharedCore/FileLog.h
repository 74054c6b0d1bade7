#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

// The diagnostic file log every program shares. One call writes one line
//   [yyyy-MM-dd HH:mm:ss.SSS] <SourceFile>.<function>: <message>
// (time in UTC) to the process's log file and posts the bare message to the
// daemon's operation log (POST /oplog/append on the daemon's socket). The
// caller only formats the line and queues it; the file work runs on a serial
// queue, the post on its own thread, so a slow or absent daemon never delays
// the file log or the caller.
//
// Lines are written unscrubbed; the daemon scrubs what it receives. Each line
// is one O_APPEND write under the file's shared side lock, and the 2 MiB trim
// rewrites under the exclusive one, so the processes sharing the root log
// never tear or lose a line.
class MLLog {
public:
    // Beyond this size the file is cut to its last kMaxSize / 2 bytes before
    // the next line is appended.
    static constexpr std::uint64_t kMaxSize = 2'097'152;
    // Posts waiting for the daemon beyond this are dropped, oldest first.
    static constexpr std::size_t kMaxPendingPosts = 1000;

    // The process's log: a root process writes its program's file in the
    // system's Logs/Mirelane (systemLogFileName: mirelane-daemon.txt,
    // mirelane-siftwall.txt, mirelane-execwarden.txt); others write
    // mirelane-debug.txt in the user's own Library/Logs/Mirelane. Created on
    // first use, never destroyed.
    static MLLog& shared();
    // Makes shared() use the system's log folder even when not running as
    // root: under a sandbox root the system's own programs run unprivileged.
    // Call it before the first use of shared().
    static void useSystemLogFile();

    // A log on an explicit file that posts to an explicit socket (the shared
    // instance uses the system's locations). `source` names the process in
    // the posted records.
    MLLog(std::filesystem::path logFile, std::filesystem::path daemonSocket, std::string source,
          const Clock& clock = Clock::system(), Dispatcher& dispatcher = Dispatcher::shared());
    MLLog(std::filesystem::path logFile, std::filesystem::path daemonSocket);
    // Waits for the queued file work; drops posts still waiting.
    ~MLLog();
    MLLog(const MLLog&) = delete;
    MLLog& operator=(const MLLog&) = delete;

    // Queues the line and the post; returns at once. `causedBy`: the user
    // whose act the line is about (a flow of theirs the filter refused),
    // named in the post so that the daemon charges the line to that user
    // (it believes only the filter and the guard about it).
    void log(std::string_view message, std::string_view function, std::string_view file,
             std::optional<uid_t> causedBy = std::nullopt);
    // The posted field that names that user.
    static constexpr std::string_view kCausedByField = "uid";

    const std::filesystem::path& logFileURL() const;

    // Blocks until every write queued before the call has finished.
    void flush();
    // Queues the removal of the log file behind the pending writes.
    void clear();
    // The whole file as UTF-8 (invalid bytes, such as a character cut by the
    // trim, read as U+FFFD); empty when it cannot be read. Does not wait for
    // pending writes.
    std::string contents() const;
    // The number of line feeds in the file after the pending writes; 0 when
    // it cannot be read.
    std::uint64_t lineCount();
    // Copies the log to mirelane-share.txt in the user's own log folder
    // (created when missing), or writes "No logs yet." there when there is
    // nothing to copy. Nothing when neither could be written. Does not wait
    // for pending writes.
    std::optional<std::filesystem::path> snapshotForSharing();

    // Blocks until every post queued before the call was sent or dropped.
    void flushPosts();
    // Posts dropped because too many were waiting.
    std::uint64_t droppedPosts() const;

    // The line for one call, line feed included.
    static std::string formatLine(Date when, std::string_view message, std::string_view function,
                                  std::string_view file);
    // The last path component of a source file without its extension.
    static std::string sourceFileLabel(std::string_view file);
    // The name of the file a root program (by its bundle identifier) writes
    // in the system's log folder.
    static std::string systemLogFileName(std::string_view bundleIdentifier);
    // The whole HTTP request that posts one message.
    static std::string postRequest(std::string_view source, std::string_view message,
                                   std::optional<uid_t> causedBy = std::nullopt);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Logs through the shared instance.
void mllog(std::string_view message, std::string_view function, std::string_view file,
           std::optional<uid_t> causedBy = std::nullopt);

namespace detail {
// The MLLOG form: the caller's function name is written as "name()".
void mllogFromCaller(std::string_view message, const char* function, const char* file);
}  // namespace detail

// What a rotation does with the lines it cuts away.
enum class RotatedLines {
    dropped,
    // Written (atomically, with the file's mode) to previousLogPath(path),
    // replacing what an earlier rotation left there; so a burst of lines
    // cannot take the whole history with one rotation.
    keptInPreviousFile,
};

// Caps a line-oriented file: when it is larger than maxBytes, it is replaced
// (atomically, keeping its mode) by its newest whole lines, at most
// maxBytes / 2 bytes; when the last half holds no line feed, by an empty file.
// Runs under the file's exclusive side lock, so appenders that hold it shared
// (files::appendRecord) lose no line. The lock is waited for at most
// files::kTrimLockWait; a rotation that did not get it, or failed, leaves the
// file as it was and is not tried again before the file has grown by another
// 64 KiB. Returns true when the file was replaced.
bool rotateLogIfNeeded(const std::filesystem::path& path, std::uint64_t maxBytes,
                       RotatedLines cut = RotatedLines::dropped);
// "<path>.1": the lines the last rotation cut away, when they are kept.
std::filesystem::path previousLogPath(const std::filesystem::path& path);

}  // namespace mirelane

// Logs `message` with the calling function and source file.
// (__FILE_NAME__: the name alone, so that no folder of the checkout reaches a
// program.)
#define MLLOG(message) ::mirelane::detail::mllogFromCaller((message), __func__, __FILE_NAME__)
