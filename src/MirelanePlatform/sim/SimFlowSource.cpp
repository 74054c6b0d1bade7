#include "MirelanePlatform/sim/SimFlowSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"

namespace mirelane {

// <db>/sim/flow-source.json: what a sandbox's driver scripts.
struct FlowSourceScript {
    std::optional<std::string> applySettingsError;  // applySettings fails with this text
};
MIRELANE_DECLARE_CODABLE(FlowSourceScript);

}  // namespace mirelane

MIRELANE_RECORD_CODING(mirelane::FlowSourceScript,
                       optionalField("applySettingsError", &FlowSourceScript::applySettingsError));

namespace mirelane {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::size_t kMaxIdBytes = 256;
constexpr std::uint64_t kMaxScriptBytes = 64 * 1024;

std::atomic<std::uint64_t> nextIdentifier{1};

// A fresh identifier for each new flow: a process-wide counter, so that two
// conversations that both name a flow "f1" never share an identifier.
std::array<std::uint8_t, 16> freshIdentifier() {
    std::uint64_t n = nextIdentifier.fetch_add(1);
    std::array<std::uint8_t, 16> id{};
    for (int i = 15; i >= 8; --i) {
        id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
        n >>= 8;
    }
    return id;
}

// The host of a URL as the system reports it: the authority's host without
// user information, port or IPv6 brackets; none when the URL has no authority
// or an empty host.
std::optional<std::string> hostOfURL(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::optional<std::vector<std::uint8_t>> bytesOfHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string dumpLine(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }

std::string errorLine(const std::optional<std::string>& id, std::string_view text) {
    ordered out = ordered::object();
    if (id) out["id"] = *id;
    out["error"] = text;
    return dumpLine(out);
}

std::string newFlowLine(const std::string& id, const NewFlowVerdict& verdict) {
    ordered out = ordered::object();
    out["id"] = id;
    switch (verdict.kind) {
        case NewFlowVerdict::Kind::allow: out["verdict"] = "allow"; break;
        case NewFlowVerdict::Kind::drop: out["verdict"] = "drop"; break;
        case NewFlowVerdict::Kind::filterData:
            out["verdict"] = "peek";
            out["peekBytes"] = verdict.peekOutboundBytes;
            break;
    }
    return dumpLine(out);
}

std::string dataLine(const std::string& id, const DataVerdict& verdict) {
    ordered out = ordered::object();
    out["id"] = id;
    switch (verdict.kind) {
        case DataVerdict::Kind::allow: out["verdict"] = "allow"; break;
        case DataVerdict::Kind::drop: out["verdict"] = "drop"; break;
        case DataVerdict::Kind::passAndPeek:
            out["verdict"] = "pass";
            out["passBytes"] = verdict.passBytes;
            out["peekBytes"] = verdict.peekBytes;
            break;
    }
    return dumpLine(out);
}

// An optional text member: absent or null is none; another type is an error.
std::expected<std::optional<std::string>, std::string> textMember(const json& line, const char* key) {
    const auto it = line.find(key);
    if (it == line.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a string");
    return std::optional<std::string>(it->get_ref<const std::string&>());
}

std::string protocolName(FilterRule::Protocol p) {
    switch (p) {
        case FilterRule::Protocol::tcp: return "tcp";
        case FilterRule::Protocol::udp: return "udp";
        case FilterRule::Protocol::any: return "any";
    }
    return "any";
}

void appendToLog(const std::string& line) {
    (void)files::makeDirectories(SimFlowSource::logFile().parent_path());
    (void)files::appendRecord(SimFlowSource::logFile(), line + "\n", 0644);
}

bool sendAll(int fd, std::string_view data, bool isSocket) {
    while (!data.empty()) {
        const ssize_t n = isSocket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                   : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool socketIsServed(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    std::memcpy(addr.sun_path, p.c_str(), std::min(p.size(), sizeof(addr.sun_path) - 1));
    const bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return served;
}

}  // namespace

SimFlowSource::SimFlowSource(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

SimFlowSource::~SimFlowSource() { stopDelivering(); }

std::filesystem::path SimFlowSource::defaultSocketPath() { return Paths::runDir() / "siftwall-flows.sock"; }
std::filesystem::path SimFlowSource::scriptFile() { return Paths::dbDir() / "sim" / "flow-source.json"; }
std::filesystem::path SimFlowSource::logFile() { return Paths::dbDir() / "sim" / "flow-source.log"; }

void SimFlowSource::useStreams(int inputFd, int outputFd) { streams_ = std::pair{inputFd, outputFd}; }

void SimFlowSource::setApplySettingsFailure(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::optional<FilterSettings> SimFlowSource::appliedSettings() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

void SimFlowSource::applySettings(const FilterSettings& settings, ApplyCompletion completion) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
    }
    if (!failure) {
        // The scripted failure of a sandbox driven from outside.
        if (auto text = files::readFile(scriptFile(), kMaxScriptBytes)) {
            if (auto script = plainJSONDecoder().decode<FlowSourceScript>(*text)) {
                if (script->applySettingsError && !script->applySettingsError->empty())
                    failure = std::move(script->applySettingsError);
            } else {
                appendToLog("flow-source.json ignored: " + script.error().text());
            }
        }
    }
    if (failure) {
        appendToLog("applySettings failed: " + *failure);
        if (completion) completion(failure);
        return;
    }
    std::string line = "applySettings: " + std::to_string(settings.rules.size()) + " rules, default filter-data";
    for (const auto& rule : settings.rules)
        line += "; " + rule.remoteHost + ":" + rule.remotePort + "/" + std::to_string(rule.remotePrefix) + " " +
                protocolName(rule.protocol) + (rule.ownerUid ? " uid " + std::to_string(*rule.ownerUid) : "");
    appendToLog(line);
    {
        std::lock_guard lock(mutex_);
        applied_ = settings;
    }
    if (completion) completion(std::nullopt);
}

std::expected<void, std::string> SimFlowSource::startDelivering(FlowProvider& provider, std::function<void()> ended) {
    if (provider_) return std::unexpected("flows are already being delivered");
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return std::unexpected(SysError::fromErrno("pipe").message());
    provider_ = &provider;
    ended_ = std::move(ended);
    stopping_ = false;
    if (streams_) {
        const auto [in, out] = *streams_;
        acceptThread_ = std::thread([this, in, out] { serveStream(in, out, false); });
        return {};
    }

    const auto folder = socketPath_.parent_path();
    if (auto made = files::makeDirectories(folder); !made) return std::unexpected(made.error().message());
    if (socketIsServed(socketPath_))
        return std::unexpected("another Siftwall is already serving " + socketPath_.string());
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
    const std::string p = socketPath_.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return std::unexpected(SysError::fromErrno("socket").message());
    // Nobody can connect before listen(), so the mode is right before anyone can.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(p.c_str(), 0600) != 0 || ::listen(listenFd_, 16) != 0) {
        const auto failure = SysError::fromErrno("listen on " + p).message();
        ::close(listenFd_);
        listenFd_ = -1;
        std::filesystem::remove(socketPath_, ec);
        return std::unexpected(failure);
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return {};
}

void SimFlowSource::stopDelivering() {
    if (!provider_) return;
    stopping_ = true;
    const char byte = 1;
    (void)!::write(stopPipe_[1], &byte, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        std::error_code ec;
        std::filesystem::remove(socketPath_, ec);
    }
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    stopPipe_[0] = stopPipe_[1] = -1;
    provider_ = nullptr;
}

void SimFlowSource::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::lock_guard lock(workersMutex_);
        workers_.emplace_back([this, conn] {
            serveStream(conn, conn, true);
            ::close(conn);
        });
    }
}

void SimFlowSource::serveStream(int inputFd, int outputFd, bool isSocket) {
    Conversation conversation(*provider_, providerMutex_);
    std::string buffer;
    bool discarding = false;  // inside a line that was too long
    char chunk[65536];
    auto answer = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) return true;  // blank lines say nothing
        return sendAll(outputFd, conversation.answer(line) + "\n", isSocket);
    };
    bool open = true;
    while (open && !stopping_) {
        pollfd fds[2] = {{inputFd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) return;
        const ssize_t n = ::read(inputFd, chunk, sizeof(chunk));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = buffer.find('\n', start); nl != std::string::npos; nl = buffer.find('\n', start)) {
            const std::string_view line(buffer.data() + start, nl - start);
            start = nl + 1;
            if (discarding) {
                discarding = false;
                continue;
            }
            const bool sent = line.size() > kMaxLineBytes
                                  ? sendAll(outputFd, errorLine(std::nullopt, "line too long") + "\n", isSocket)
                                  : answer(line);
            if (!sent) {
                open = false;
                break;
            }
        }
        buffer.erase(0, start);
        if (discarding) {
            buffer.clear();
        } else if (open && buffer.size() > kMaxLineBytes) {
            buffer.clear();
            if (!sendAll(outputFd, errorLine(std::nullopt, "line too long") + "\n", isSocket)) break;
            discarding = true;
        }
    }
    if (open && !stopping_ && !discarding && !buffer.empty()) (void)answer(buffer);  // a last line without a line feed
    if (!isSocket && !stopping_ && ended_) ended_();
}

SimFlowSource::Conversation::Conversation(FlowProvider& provider, std::mutex& providerMutex)
    : provider_(provider), providerMutex_(providerMutex) {}

std::string SimFlowSource::Conversation::answer(std::string_view text) {
    const auto parsed = parseJSON(text);
    if (!parsed || !parsed->is_object()) return errorLine(std::nullopt, "not a JSON object");
    const json& line = *parsed;
    const auto id = textMember(line, "id");
    if (!id) return errorLine(std::nullopt, id.error());
    if (!*id || (*id)->empty()) return errorLine(std::nullopt, "\"id\" is missing");
    if ((*id)->size() > kMaxIdBytes) return errorLine(std::nullopt, "\"id\" is too long");
    const std::string& flowId = **id;
    const auto event = textMember(line, "event");
    if (!event || !*event) return errorLine(flowId, event ? "\"event\" is missing" : event.error());

    if (**event == "new") {
        Flow flow;
        flow.identifier = freshIdentifier();
        const auto url = textMember(line, "url");
        const auto remoteHostname = textMember(line, "remoteHostname");
        const auto remoteHost = textMember(line, "remoteHost");
        const auto exe = textMember(line, "exe");
        const auto protocol = textMember(line, "protocol");
        for (const auto* member : {&url, &remoteHostname, &remoteHost, &exe, &protocol})
            if (!*member) return errorLine(flowId, member->error());
        if (*protocol && **protocol != "tcp" && **protocol != "udp")
            return errorLine(flowId, "\"protocol\" must be \"tcp\" or \"udp\"");
        if (*protocol && **protocol == "udp") flow.socketProtocol = SocketProtocol::udp;
        std::optional<std::string> port;
        if (const auto it = line.find("remotePort"); it != line.end() && !it->is_null()) {
            if (it->is_string()) {
                port = it->get<std::string>();
            } else if (it->is_number_unsigned()) {
                port = std::to_string(it->get<std::uint64_t>());
            } else {
                return errorLine(flowId, "\"remotePort\" must be a string or a whole number");
            }
        }
        if (*url) flow.urlHost = hostOfURL(**url);
        // The simulated audit token stands for the executable.
        if (*exe && !(*exe)->empty()) flow.sourceAppAuditToken = SimCodeSigning::tokenFor(**exe);
        flow.remoteHostname = *remoteHostname;
        if (*remoteHost || port) flow.remoteEndpoint = FlowEndpoint{remoteHost->value_or(""), port.value_or("0")};
        // A flow the system saw only as a URL is a browser flow; anything with
        // a remote end is a socket flow.
        flow.isSocketFlow = !*url || *remoteHostname || flow.remoteEndpoint;
        if (!flows_.contains(flowId) && flows_.size() >= kMaxOpenFlows) return errorLine(flowId, "too many open flows");
        NewFlowVerdict verdict;
        {
            std::lock_guard lock(providerMutex_);
            verdict = provider_.handleNewFlow(flow);
        }
        if (verdict.kind == NewFlowVerdict::Kind::filterData) {
            flows_.insert_or_assign(flowId, OpenFlow{std::move(flow), 0});
        } else {
            flows_.erase(flowId);
        }
        return newFlowLine(flowId, verdict);
    }

    const auto open = flows_.find(flowId);
    if (**event == "data") {
        if (open == flows_.end()) return errorLine(flowId, "no watched flow with this id");
        const auto hex = textMember(line, "hex");
        if (!hex || !*hex) return errorLine(flowId, hex ? "\"hex\" is missing" : hex.error());
        const auto bytes = bytesOfHex(**hex);
        if (!bytes) return errorLine(flowId, "\"hex\" is not hexadecimal bytes");
        DataVerdict verdict;
        {
            std::lock_guard lock(providerMutex_);
            verdict = provider_.handleOutboundData(open->second.flow, open->second.offset, *bytes);
        }
        open->second.offset += bytes->size();
        if (verdict.kind != DataVerdict::Kind::passAndPeek) flows_.erase(open);
        return dataLine(flowId, verdict);
    }
    if (**event == "end") {
        if (open == flows_.end()) return errorLine(flowId, "no watched flow with this id");
        DataVerdict verdict;
        {
            std::lock_guard lock(providerMutex_);
            verdict = provider_.handleOutboundDataComplete(open->second.flow);
        }
        flows_.erase(open);
        return dataLine(flowId, verdict);
    }
    return errorLine(flowId, "unknown \"event\" \"" + **event + "\"");
}

}  // namespace mirelane
