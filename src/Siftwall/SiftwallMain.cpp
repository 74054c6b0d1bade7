#include "Siftwall/SiftwallMain.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <fcntl.h>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "MirelanePlatform/FlowSource.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelanePlatform/linux/NfqueueFlowSource.h"
#include "MirelanePlatform/linux/SocketConnects.h"
#include "MirelanePlatform/linux/ServiceReadiness.h"
#include "MirelanePlatform/sim/SimFlowSource.h"
#include "MirelaneSharedCore/FileLog.h"
#include "Siftwall/FilterDataProvider.h"
#include "Siftwall/QuicInitial.h"

namespace mirelane {

namespace {

[[noreturn]] void endProcess(int status) {
    // The start and heartbeat lines reach the file before the process goes.
    MLLog::shared().flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

void usage() {
    std::fprintf(stderr,
                 "usage: Siftwall [--flows - | --flow-source sim|nfqueue [--queue-num N] [--keep-rules]\n"
                 "                [--connect-cgroup PATH|none]]\n"
                 "  --flows -                read flows from standard input and answer on standard output\n"
                 "                           (default: the socket siftwall-flows.sock in the run folder)\n"
                 "  --flow-source nfqueue    decide this machine's own outbound traffic through\n"
                 "                           NFQUEUE (needs root: CAP_NET_ADMIN)\n"
                 "  --queue-num N            root's netfilter queue (default 0); the users' follow it\n"
                 "  --keep-rules             leave the queue rules in place as the filter ends: what they\n"
                 "                           queue waits for the next filter (its service manager takes\n"
                 "                           them out when the stop is meant to last)\n"
                 "  --connect-cgroup PATH    the cgroup (v2) whose connects the kernel records for the\n"
                 "                           filter (default: the whole hierarchy; none: not recorded,\n"
                 "                           sockets are found by their holders alone)\n");
}

std::optional<std::uint16_t> queueNumber(std::string_view text) {
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

int siftwallMain(int argc, char** argv) {
    bool flowsFromStandardInput = false;
    bool nfqueue = false;
    std::optional<std::uint16_t> queue;
    bool keepRules = false;
    std::optional<std::string> connectCgroup;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--flows" && i + 1 < argc && std::string_view(argv[i + 1]) == "-") {
            flowsFromStandardInput = true;
            ++i;
        } else if (arg == "--flow-source" && i + 1 < argc &&
                   (std::string_view(argv[i + 1]) == "nfqueue" || std::string_view(argv[i + 1]) == "sim")) {
            nfqueue = std::string_view(argv[i + 1]) == "nfqueue";
            ++i;
        } else if (arg == "--queue-num" && i + 1 < argc && queueNumber(argv[i + 1])) {
            queue = queueNumber(argv[i + 1]);
            ++i;
        } else if (arg == "--connect-cgroup" && i + 1 < argc && argv[i + 1][0] != '\0') {
            connectCgroup = argv[i + 1];
            ++i;
        } else if (arg == "--keep-rules") {
            keepRules = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "Siftwall: unknown argument \"%s\"\n", argv[i]);
            usage();
            return 2;
        }
    }
    if (nfqueue && flowsFromStandardInput) {
        std::fprintf(stderr, "Siftwall: --flows - and --flow-source nfqueue exclude each other\n");
        return 2;
    }
    if ((queue || keepRules || connectCgroup) && !nfqueue) {
        std::fprintf(stderr, "Siftwall: --queue-num, --keep-rules and --connect-cgroup go with --flow-source nfqueue\n");
        return 2;
    }
    // A folder that is no cgroup v2 one would leave connects unrecorded
    // behind a line in the log: said now, and the filter does not start.
    if (connectCgroup && *connectCgroup != "none") {
        if (const auto why = SocketConnects::notACgroup(*connectCgroup)) {
            std::fprintf(stderr, "Siftwall: error: --connect-cgroup %s: %s (give a cgroup v2 folder, or none)\n",
                         connectCgroup->c_str(), why->c_str());
            return 2;
        }
    }
    if (nfqueue && ::geteuid() != 0) {
        std::fprintf(stderr, "Siftwall: error: --flow-source nfqueue needs root (CAP_NET_ADMIN)\n");
        return 1;
    }
    // A reader that goes away must not end the filter.
    std::signal(SIGPIPE, SIG_IGN);
    MLLog::useSystemLogFile();

    const auto kind = platformKindFromSetting();
    if (!kind) {
        std::fprintf(stderr, "Siftwall: error: %s\n", kind.error().c_str());
        return 1;
    }
    // Lives until the process ends, as do the provider and the loop.
    auto* platform = new PlatformSet(PlatformSet::build(*kind, ProcessRunner::shared()));
    if (flowsFromStandardInput) {
        // Standard output carries nothing but the verdicts: they go out on a
        // copy of it, and whatever else prints to it lands on standard error.
        const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (answers < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            std::perror("Siftwall: standard output");
            return 1;
        }
        auto streams = std::make_unique<SimFlowSource>();
        streams->useStreams(STDIN_FILENO, answers);
        platform->flowSource = std::move(streams);
    }
    if (nfqueue) {
        NfqueueFlowSource::Options options;
        options.queueNumber = queue.value_or(0);
        options.keepRulesOnStop = keepRules;
        // Each connect's process, as the kernel saw it: every process of
        // the machine, unless told otherwise.
        if (!connectCgroup) {
            if (const auto root = SocketConnects::cgroupRoot())
                options.connectCgroup = *root;
            else
                std::fprintf(stderr,
                             "Siftwall: error: no cgroup v2 hierarchy is mounted where the filter can see it: connects "
                             "are not recorded, and sockets are found by their holders alone (give --connect-cgroup)\n");
        } else if (*connectCgroup != "none") {
            options.connectCgroup = std::filesystem::path(*connectCgroup);
        }
        // The unit's watchdog hears from the thread that reads the queue.
        if (const auto every = serviceWatchdogFeedInterval()) {
            options.alive = notifyServiceAlive;
            options.aliveEvery = *every;
        }
        // A QUIC connection is judged by its own version and connection ID:
        // an Initial that a server reads as a new connection's is a new
        // flow; a long header of a version not read here goes nowhere.
        options.datagramKind = [](std::span<const std::uint8_t> datagram) {
            if (quicInitialOpensConnection(datagram)) return NfqueueFlowSource::DatagramKind::opensConnection;
            if (quicLongHeaderOfUnreadVersion(datagram)) return NfqueueFlowSource::DatagramKind::unreadVersion;
            return NfqueueFlowSource::DatagramKind::ofItsEnds;
        };
        // The queue's audit tokens name Linux processes: only the Linux
        // signing backend reads them, off the thread that reads the queue.
        platform->codeSigning = std::make_unique<LinuxCodeSigning>();
        options.codeSigning = platform->codeSigning.get();
        platform->flowSource = std::make_unique<NfqueueFlowSource>(ProcessRunner::shared(), options);
    }
    FlowSource& source = *platform->flowSource;

    FilterDataProvider::Environment env;
    env.flowSource = &source;
    env.notifyCenter = platform->notifyCenter.get();
    env.appGroup = platform->appGroup.get();
    env.codeSigning = platform->codeSigning.get();
    // Under systemd the journal has the lines from the system log already.
    env.mirrorLogToStandardError = !SystemLog::standardErrorIsJournal();
    auto provider = FilterDataProvider::make(FilterDataProvider::withBuildIdentity(std::move(env)));

    // SIGTERM (and SIGINT and SIGHUP, which would otherwise end the process
    // with its rules in place) and the end of the input are handled on this
    // loop, never in signal context or on the thread that read the input.
    auto* mainQueue = new boost::asio::io_context(1);
    auto stop = [provider, &source](FilterStopReason reason) {
        provider->stopFilter(reason, [] {});
        source.stopDelivering();
        endProcess(0);
    };
    boost::asio::signal_set sigterm(*mainQueue, SIGTERM, SIGINT, SIGHUP);
    sigterm.async_wait([stop](const boost::system::error_code& ec, int) {
        if (!ec) stop(FilterStopReason::terminated);
    });

    provider->startFilter([mainQueue, provider, &source, stop, flowsFromStandardInput,
                           queue = nfqueue ? std::optional(queue.value_or(0)) : std::nullopt](
                              std::optional<std::string> error) {
        boost::asio::post(*mainQueue, [mainQueue, provider, &source, stop, flowsFromStandardInput, queue, error] {
            if (error) {
                // No flow reaches a filter whose settings failed. The simulated
                // system's process waits to be ended, as a failed start does;
                // one fed from standard input or the queue has nothing to wait
                // for (its error is already on standard error).
                if (flowsFromStandardInput || queue) endProcess(1);
                return;
            }
            auto delivering = source.startDelivering(*provider, [mainQueue, stop] {
                boost::asio::post(*mainQueue, [stop] { stop(FilterStopReason::inputClosed); });
            });
            if (!delivering) {
                std::fprintf(stderr, "Siftwall: error: cannot receive flows: %s\n", delivering.error().c_str());
                // Rules already in place go before the process does (unless
                // they are to wait for the next filter).
                source.stopDelivering();
                endProcess(1);
            }
            if (queue) std::fprintf(stderr, "Siftwall: reading flows from netfilter queue %u\n", unsigned(*queue));
            // Deciding flows: its unit is started.
            notifyServiceReady();
        });
    });

    auto guard = boost::asio::make_work_guard(*mainQueue);
    mainQueue->run();
    endProcess(0);
}

}  // namespace mirelane
