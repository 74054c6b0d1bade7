#include "Mirelane/core/AppLog.h"

#include <unistd.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/FileLog.h"

namespace mirelane {

AppLog& AppLog::shared() {
    // Never destroyed: other static objects may still log while the process ends.
    static AppLog* log = new AppLog(Paths::appLog(::getuid()));
    return *log;
}

AppLog::AppLog(std::filesystem::path file, const Clock& clock) : path_(std::move(file)), clock_(clock) {
    (void)files::makeDirectories(path_.parent_path());
}

void AppLog::log(std::string_view message) {
    std::string line = formatISO8601(clock_.now());
    line += ' ';
    line += message;
    line += '\n';
    {
        std::lock_guard lock(mutex_);
        rotateLogIfNeeded(path_, kMaxBytes);
        // One write on an O_APPEND descriptor: a line is never torn or
        // interleaved, and a deleted file (or folder) is created again.
        if (!files::appendRecord(path_, line, 0600)) {
            (void)files::makeDirectories(path_.parent_path());
            (void)files::appendRecord(path_, line, 0600);
        }
    }
    mllog(message, "log(_:)", "Mirelane/AppLog.cpp");
}

}  // namespace mirelane
