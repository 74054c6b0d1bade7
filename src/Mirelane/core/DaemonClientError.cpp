#include "Mirelane/core/DaemonClientError.h"

#include <cerrno>

namespace mirelane {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string invalidResponseReason(const DaemonClientError::InvalidResponse& r) {
    if (r.bytesReceived != 0) {
        if (r.bytesReceived > 0 && r.lastRecv == 0) {
            return "peer-closed-mid-response after " + std::to_string(r.bytesReceived) + "B";
        }
        if (r.lastRecv < 0) return "recv-error errno=" + std::to_string(r.lastErrno);
        return "no header end in " + std::to_string(r.bytesReceived) + "B";
    }
    // A receive time-out reports the would-block error.
    if (r.lastRecv < 0 && (r.lastErrno == EAGAIN || r.lastErrno == EWOULDBLOCK)) {
        return "recv-timeout (no bytes within " + std::to_string(r.timeoutSeconds) + "s SO_RCVTIMEO)";
    }
    if (r.lastRecv == 0) return "peer-closed-before-any-bytes";
    if (r.lastRecv < 0) return "recv-error errno=" + std::to_string(r.lastErrno);
    return "no header end in 0B";
}

}  // namespace

std::string DaemonClientError::errorDescription() const {
    return std::visit(
        Overloaded{
            [](const SocketFailed& e) { return "socket() failed: " + std::to_string(e.error); },
            [](const ConnectFailed& e) {
                return "connect() failed: " + std::to_string(e.error) + " \u2014 is mirelaned running?";
            },
            [](const InvalidResponse& e) {
                return "daemon " + e.path + ": " + invalidResponseReason(e) + " [elapsed=" +
                       std::to_string(e.elapsedMs) + "ms recv=" + std::to_string(e.lastRecv) +
                       " errno=" + std::to_string(e.lastErrno) + " timeout=" + std::to_string(e.timeoutSeconds) +
                       "s]";
            },
            [](const HTTPError& e) -> std::string {
                if (e.status == 401) return "Authorization canceled";
                return "Daemon error (" + std::to_string(e.status) + "): " + e.message;
            },
            [](const SendFailed&) -> std::string { return "send() failed"; },
        },
        value);
}

std::string DaemonRequestError::localizedDescription() const {
    return std::visit(Overloaded{
                          [](const DaemonClientError& e) { return e.errorDescription(); },
                          [](const DecodingError& e) { return e.text(); },
                          [](const EncodingError& e) { return "encoding failed: " + e.description; },
                      },
                      value);
}

}  // namespace mirelane
