#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MirelanePlatform/AuthSource.h"

namespace mirelane {

// Authorisation messages scripted as JSON lines. Each line of the feed (a
// file, read to its end, or a FIFO, read for as long as the source runs) is
// one message:
//
//   {"id":"a1","kind":"exec","path":"/Applications/Chess.app/Contents/MacOS/Chess",
//    "process":{"pid":700,"ruid":501,"executable":"/usr/bin/open","teamId":"ABCDE12345",
//               "platformBinary":false}}
//   {"kind":"open","path":"...","flags":3,"process":{...}}
//   {"kind":"rename","path":"<source>","destination":{"type":"existingFile","file":"..."},"process":{...}}
//   {"kind":"rename","path":"<source>","destination":{"type":"newPath","folder":"...","name":"..."},...}
//   {"kind":"unlink","path":"...","process":{...}}
//   {"kind":"signal","signal":9,"target":{"pid":12,"executable":"..."},"process":{...}}
//
// "process" needs "pid" and "ruid"; everything else is optional. The answer
// to each line is written as one line to the output (standard output unless
// told otherwise), in feed order, echoing "id" when given:
//
//   {"answer":"allow","id":"a1","kind":"exec"}
//   {"answer":"flags","flags":4294967295,"kind":"open"}
//   {"answer":"none","kind":"exec"}                 the handler gave no answer
//   {"error":"<why>","line":7}                      the line is not a message
//
// The handler runs on the source's reader thread (the delivery thread).
class SimAuthSource final : public AuthSource {
public:
    struct Options {
        std::optional<std::filesystem::path> feed;
        int outputFd = STDOUT_FILENO;
        // Client creation fails with this result description.
        std::optional<std::string> failCreation;
        // Subscribing fails.
        bool failSubscription = false;
    };

    explicit SimAuthSource(Options options);
    ~SimAuthSource() override;

    std::expected<void, AuthSourceError> start(const std::vector<AuthKind>& kinds, Handler handler) override;
    void stop() override;

    // The kinds of the last successful subscription, in the order given.
    std::vector<AuthKind> subscriptions() const;

    // Hands one message to the handler on the calling thread and returns its
    // answer; nothing when it gave none or no client runs.
    std::optional<AuthAnswer> deliver(const AuthMessage& message);
    // Decodes one feed line, delivers it, and returns the answer line (line
    // feed not included). lineNumber is reported in the error form.
    std::string deliverLine(std::string_view line, std::uint64_t lineNumber = 0);

    // A feed line as a message, plus its "id" when it has one.
    struct FeedMessage {
        AuthMessage message;
        std::optional<std::string> id;
    };
    static std::expected<FeedMessage, std::string> decodeFeedLine(std::string_view line);
    // The answer line for a message (no line feed).
    static std::string answerLine(AuthKind kind, const std::optional<std::string>& id,
                                  const std::optional<AuthAnswer>& answer);

private:
    void readFeed(const std::filesystem::path& feed);
    void writeLine(const std::string& line);

    Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Handler> handler_;  // guarded by mutex_
    std::vector<AuthKind> subscriptions_;     // guarded by mutex_
    std::mutex outputMutex_;                  // keeps answer lines whole
    std::thread reader_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

}  // namespace mirelane
