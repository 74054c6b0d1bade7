#include "MirelanePlatform/linux/LinuxNetworkRoutes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

// Global destinations whose route stands for "general traffic": the family
// resolvers.
constexpr const char* kProbeV4 = "1.1.1.3";
constexpr const char* kProbeV6 = "2606:4700:4700::1113";

files::UniqueFd netlinkSocket(unsigned groups) {
    files::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return files::UniqueFd();
    return fd;
}

class NetlinkWatch final : public NetworkRoutes::Watch {
public:
    NetlinkWatch(files::UniqueFd socket, std::function<void()> onChange)
        : socket_(std::move(socket)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        // Without a way to stop it, no thread is started: nothing is watched.
        if (stop_) thread_ = std::thread([this, onChange = std::move(onChange)] { run(onChange); });
    }
    ~NetlinkWatch() override {
        if (!thread_.joinable()) return;
        // An eventfd counter write of 1 cannot fail short of a closed fd.
        const uint64_t one = 1;
        const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        if (written == static_cast<ssize_t>(sizeof one)) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

private:
    void run(const std::function<void()>& onChange) {
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            // One notification or a burst of them: drained, then one call.
            bool changed = false;
            while (::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) changed = true;
            if (changed) onChange();
        }
    }

    files::UniqueFd socket_;
    files::UniqueFd stop_;
    std::thread thread_;
};

}  // namespace

LinuxNetworkRoutes::LinuxNetworkRoutes(ProcessRunner& runner) : runner_(runner) {}

std::optional<DefaultRoute> LinuxNetworkRoutes::defaultRoute(RouteFamily family) {
    const int af = family == RouteFamily::inet ? AF_INET : AF_INET6;
    const std::size_t addressLength = af == AF_INET ? 4 : 16;
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(af);
    request.route.rtm_dst_len = static_cast<unsigned char>(addressLength * 8);
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(addressLength));
    if (::inet_pton(af, af == AF_INET ? kProbeV4 : kProbeV6, RTA_DATA(attribute)) != 1) return std::nullopt;
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    files::UniqueFd fd = netlinkSocket(0);
    if (!fd) return std::nullopt;
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    unsigned remaining = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        // An error answer ("Network is unreachable"): no default route.
        if (h->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
        if (route->rtm_type != RTN_UNICAST) return std::nullopt;
        int outputInterface = 0;
        std::optional<std::string> gateway;
        int length = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                std::memcpy(&outputInterface, RTA_DATA(a), sizeof(int));
            } else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == addressLength) {
                char text[INET6_ADDRSTRLEN] = {};
                if (::inet_ntop(af, RTA_DATA(a), text, sizeof text)) gateway = text;
            }
        }
        char name[IF_NAMESIZE] = {};
        if (outputInterface <= 0 || !::if_indextoname(static_cast<unsigned>(outputInterface), name)) return std::nullopt;
        return DefaultRoute{name, gateway};
    }
    return std::nullopt;
}

std::unique_ptr<NetworkRoutes::Watch> LinuxNetworkRoutes::watch(std::function<void()> onChange) {
    files::UniqueFd fd = netlinkSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    if (!fd) return nullptr;
    return std::make_unique<NetlinkWatch>(std::move(fd), std::move(onChange));
}

std::vector<std::string> LinuxNetworkRoutes::tunnelOwners() {
    ProcessRequest request;
    request.argv = {"/usr/bin/lsof", "-nP", "+c", "0"};
    request.timeout = std::chrono::seconds(3);
    auto result = runner_.run(request);
    std::vector<std::string> lines;
    if (!result) return lines;
    std::size_t start = 0;
    const std::string& out = result->standardOutput;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace mirelane
