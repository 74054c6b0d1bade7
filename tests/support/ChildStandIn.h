#pragma once

// A stand-in server run as a child process (a Python script, say): once it
// listens on 127.0.0.1 it prints "PORT <n>" as its first line of output; it
// is ended with SIGTERM and reaped when this object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace mirelane::testing {

class ChildStandIn {
public:
    ChildStandIn() = default;
    ~ChildStandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildStandIn(const ChildStandIn&) = delete;
    ChildStandIn& operator=(const ChildStandIn&) = delete;

    // Runs `args` (an absolute program path first) and waits for its first
    // line; whether it named the port it listens on.
    bool start(std::vector<std::string> args) {
        if (pid_ > 0) throw std::logic_error("stand-in already started");
        // Built before fork: the child only calls async-signal-safe functions.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
        ::close(out[0]);
        if (firstLine_.rfind("PORT ", 0) == 0) port_ = std::stoi(firstLine_.substr(5));
        return port_ > 0;
    }

    // Python's own file server over `folder`, on 127.0.0.1: large files are
    // streamed from disk as a real download server would.
    bool startFileServer(const std::string& folder) {
        return start({"/usr/bin/python3", "-c", R"PY(
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY",
                      folder});
    }

    // 0 until the child named its port.
    int port() const { return port_; }
    // What the child printed first (its complaint, when it did not start).
    const std::string& firstLine() const { return firstLine_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string firstLine_;
};

}  // namespace mirelane::testing
