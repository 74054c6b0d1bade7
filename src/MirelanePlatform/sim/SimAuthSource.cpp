#include "MirelanePlatform/sim/SimAuthSource.h"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

template <>
struct ClosedSet<AuthKind> {
    static constexpr std::string_view typeName = "AuthKind";
    static constexpr std::array cases{std::pair{AuthKind::exec, std::string_view("exec")},
                                      std::pair{AuthKind::unlink, std::string_view("unlink")},
                                      std::pair{AuthKind::rename, std::string_view("rename")},
                                      std::pair{AuthKind::open, std::string_view("open")},
                                      std::pair{AuthKind::signal, std::string_view("signal")}};
};

template <>
struct ClosedSet<AuthRenameDestination::Type> {
    static constexpr std::string_view typeName = "DestinationType";
    static constexpr std::array cases{
        std::pair{AuthRenameDestination::Type::existingFile, std::string_view("existingFile")},
        std::pair{AuthRenameDestination::Type::newPath, std::string_view("newPath")}};
};

// The feed's records: one line is one FeedLine.
namespace simfeed {
struct FeedProcess {
    std::int32_t pid = 0;
    std::uint32_t ruid = 0;
    std::optional<std::string> executable;
    std::optional<std::string> teamId;
    std::optional<bool> platformBinary;
};
struct FeedTarget {
    std::int32_t pid = 0;
    std::optional<std::string> executable;
};
struct FeedDestination {
    AuthRenameDestination::Type type = AuthRenameDestination::Type::newPath;
    std::optional<std::string> file;
    std::optional<std::string> folder;
    std::optional<std::string> name;
};
struct FeedLine {
    std::optional<std::string> id;
    AuthKind kind = AuthKind::exec;
    std::optional<std::string> path;
    std::optional<FeedDestination> destination;
    std::optional<std::uint32_t> flags;
    std::optional<std::int32_t> signal;
    std::optional<FeedTarget> target;
    FeedProcess process;
};
}  // namespace simfeed

MIRELANE_DECLARE_CODABLE(simfeed::FeedProcess);
MIRELANE_DECLARE_CODABLE(simfeed::FeedTarget);
MIRELANE_DECLARE_CODABLE(simfeed::FeedDestination);
MIRELANE_DECLARE_CODABLE(simfeed::FeedLine);

}  // namespace mirelane

MIRELANE_RECORD_CODING(simfeed::FeedProcess,
    field("pid", &simfeed::FeedProcess::pid),
    field("ruid", &simfeed::FeedProcess::ruid),
    optionalField("executable", &simfeed::FeedProcess::executable),
    optionalField("teamId", &simfeed::FeedProcess::teamId),
    optionalField("platformBinary", &simfeed::FeedProcess::platformBinary));
MIRELANE_RECORD_CODING(simfeed::FeedTarget,
    field("pid", &simfeed::FeedTarget::pid),
    optionalField("executable", &simfeed::FeedTarget::executable));
MIRELANE_RECORD_CODING(simfeed::FeedDestination,
    field("type", &simfeed::FeedDestination::type),
    optionalField("file", &simfeed::FeedDestination::file),
    optionalField("folder", &simfeed::FeedDestination::folder),
    optionalField("name", &simfeed::FeedDestination::name));
MIRELANE_RECORD_CODING(simfeed::FeedLine,
    optionalField("id", &simfeed::FeedLine::id),
    field("kind", &simfeed::FeedLine::kind),
    optionalField("path", &simfeed::FeedLine::path),
    optionalField("destination", &simfeed::FeedLine::destination),
    optionalField("flags", &simfeed::FeedLine::flags),
    optionalField("signal", &simfeed::FeedLine::signal),
    optionalField("target", &simfeed::FeedLine::target),
    field("process", &simfeed::FeedLine::process));

namespace mirelane {

namespace {

// A feed line longer than this is reported and skipped, not buffered.
constexpr std::size_t kMaxLineBytes = 1 << 20;

std::string sysErrorText(int code) { return std::error_code(code, std::generic_category()).message(); }

const SystemLogger& simLog() {
    static const SystemLogger log("local.mirelane.platform", "sim-auth");
    return log;
}

}  // namespace

SimAuthSource::SimAuthSource(Options options) : options_(std::move(options)) {}

SimAuthSource::~SimAuthSource() { stop(); }

std::expected<void, AuthSourceError> SimAuthSource::start(const std::vector<AuthKind>& kinds, Handler handler) {
    if (options_.failCreation) {
        return std::unexpected(AuthSourceError{AuthSourceError::Stage::createClient, *options_.failCreation});
    }
    if (options_.failSubscription) return std::unexpected(AuthSourceError{AuthSourceError::Stage::subscribe, {}});
    {
        std::lock_guard lock(mutex_);
        if (handler_) return {};  // already running
        handler_ = std::make_shared<const Handler>(std::move(handler));
        subscriptions_ = kinds;
    }
    if (options_.feed) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::lock_guard lock(mutex_);
            handler_.reset();
            return std::unexpected(AuthSourceError{AuthSourceError::Stage::createClient,
                                                   "cannot create the wake pipe: " + sysErrorText(errno)});
        }
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        reader_ = std::thread([this, feed = *options_.feed] { readFeed(feed); });
    }
    return {};
}

void SimAuthSource::stop() {
    {
        std::lock_guard lock(mutex_);
        handler_.reset();
        subscriptions_.clear();
    }
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);
    }
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();  // stopped from the handler: the loop sees the wake byte and ends
            return;
        }
        reader_.join();
    }
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
}

std::vector<AuthKind> SimAuthSource::subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
}

std::optional<AuthAnswer> SimAuthSource::deliver(const AuthMessage& message) {
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler || !*handler) return std::nullopt;
    std::optional<AuthAnswer> answer;
    AuthResponder responder(message.kind, [&answer](const AuthAnswer& a) { answer = a; });
    (*handler)(message, responder);
    return answer;
}

std::string SimAuthSource::deliverLine(std::string_view line, std::uint64_t lineNumber) {
    auto decoded = decodeFeedLine(line);
    if (!decoded) {
        nlohmann::json out = {{"error", decoded.error()}, {"line", lineNumber}};
        return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return answerLine(decoded->message.kind, decoded->id, deliver(decoded->message));
}

std::expected<SimAuthSource::FeedMessage, std::string> SimAuthSource::decodeFeedLine(std::string_view line) {
    auto decoded = plainJSONDecoder().decode<simfeed::FeedLine>(line);
    if (!decoded) return std::unexpected(decoded.error().text());
    const simfeed::FeedLine& l = *decoded;
    FeedMessage out;
    out.id = l.id;
    AuthMessage& m = out.message;
    m.kind = l.kind;
    m.path = l.path;
    if (l.destination) {
        m.destination = AuthRenameDestination{.type = l.destination->type,
                                              .file = l.destination->file,
                                              .folder = l.destination->folder,
                                              .name = l.destination->name};
    }
    m.openFlags = l.flags.value_or(0);
    m.signal = l.signal.value_or(0);
    if (l.target) m.target = AuthTargetProcess{.pid = l.target->pid, .executable = l.target->executable};
    m.process = AuthProcess{.pid = l.process.pid,
                            .realUid = l.process.ruid,
                            .executable = l.process.executable,
                            .teamId = l.process.teamId,
                            .platformBinary = l.process.platformBinary.value_or(false)};
    return out;
}

std::string SimAuthSource::answerLine(AuthKind kind, const std::optional<std::string>& id,
                                      const std::optional<AuthAnswer>& answer) {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = std::string(wireText(kind));
    if (id) out["id"] = *id;
    if (!answer) {
        out["answer"] = "none";
    } else if (answer->flags) {
        out["answer"] = "flags";
        out["flags"] = *answer->flags;
    } else {
        out["answer"] = answer->result == AuthResult::deny ? "deny" : "allow";
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SimAuthSource::writeLine(const std::string& line) {
    std::lock_guard lock(outputMutex_);
    std::string data = line;
    data.push_back('\n');
    (void)files::writeAll(options_.outputFd, data);
}

void SimAuthSource::readFeed(const std::filesystem::path& feed) {
    // A FIFO is opened for reading and writing, so that writers may come and
    // go without the reader seeing the end of the file; O_NONBLOCK keeps the
    // open itself from waiting.
    struct stat st{};
    const bool isFifo = ::stat(feed.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    files::UniqueFd fd(::open(feed.c_str(), (isFifo ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        simLog().error("cannot open the feed " + feed.string() + ": " + sysErrorText(errno));
        return;
    }
    std::string buffer;
    bool skipping = false;  // inside an over-long line
    std::uint64_t lineNumber = 0;
    char chunk[65536];
    auto handleLine = [&](std::string_view line) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            --lineNumber;  // blank lines are not messages
            return;
        }
        writeLine(deliverLine(line, lineNumber));
    };
    for (;;) {
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            simLog().error("polling the feed failed: " + sysErrorText(errno));
            return;
        }
        if (fds[1].revents != 0) return;  // stopped
        if (fds[0].revents == 0) continue;
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            simLog().error("reading the feed failed: " + sysErrorText(errno));
            return;
        }
        if (got == 0) {
            // The end of a plain file: a last line without a line feed counts.
            if (!buffer.empty() && !skipping) handleLine(buffer);
            return;
        }
        std::string_view data(chunk, static_cast<std::size_t>(got));
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view piece = data.substr(0, nl);
            if (!skipping) buffer.append(piece);
            if (buffer.size() > kMaxLineBytes) {
                buffer.clear();
                if (!skipping) {
                    ++lineNumber;
                    writeLine(nlohmann::json{{"error", "line too long"}, {"line", lineNumber}}.dump());
                }
                skipping = true;
            }
            if (nl == std::string_view::npos) break;
            if (!skipping) handleLine(buffer);
            buffer.clear();
            skipping = false;
            data.remove_prefix(nl + 1);
        }
    }
}

}  // namespace mirelane
