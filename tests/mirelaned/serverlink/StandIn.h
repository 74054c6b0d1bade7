#pragma once

// The python3-websockets stand-in for the product's server
// (tests/fixtures/ws_standin.py), run as a child process on 127.0.0.1, and
// what the server link's tests share around it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"
#include "support/ChildStandIn.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

inline std::filesystem::path fixturePath(const std::string& name) {
    return std::filesystem::path(MIRELANE_SOURCE_DIR) / "tests" / "fixtures" / name;
}

// Why the stand-in cannot run here, if it cannot.
inline std::optional<std::string> standInUnavailable() {
    if (::access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3";
    if (std::system("/usr/bin/python3 -c 'import websockets, nacl' >/dev/null 2>&1") != 0)
        return "python3-websockets or python3-nacl missing";
    return std::nullopt;
}

class StandIn {
public:
    struct Options {
        std::string plan = "hello";
        std::vector<std::string> deviceKeys;
        std::optional<std::filesystem::path> frames;
        std::optional<std::filesystem::path> cert, key;
        bool echoSMP = false;
    };

    explicit StandIn(Options options) : record_(dir_.path() / "record.jsonl") {
        std::vector<std::string> args{"/usr/bin/python3", fixturePath("ws_standin.py").string(), "--record",
                                      record_.string(), "--plan", options.plan};
        for (const auto& k : options.deviceKeys) args.insert(args.end(), {"--device-key", k});
        if (options.frames) args.insert(args.end(), {"--frames", options.frames->string()});
        if (options.cert) args.insert(args.end(), {"--cert", options.cert->string(), "--key", options.key->string()});
        if (options.echoSMP) args.push_back("--echo-smp");

        if (!child_.start(std::move(args)))
            throw std::runtime_error("stand-in did not start: " + child_.firstLine());
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return child_.port(); }
    std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // Every event recorded so far.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object()) out.push_back(std::move(j));
        }
        return out;
    }
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        for (auto& e : events())
            if (e.value("event", "") == kind) out.push_back(e);
        return out;
    }
    // The frames the client sent, parsed.
    std::vector<nlohmann::json> received() const {
        std::vector<nlohmann::json> out;
        for (auto& e : events("recv")) out.push_back(nlohmann::json::parse(e.value("text", ""), nullptr, false));
        return out;
    }

private:
    TempDir dir_;
    std::filesystem::path record_;
    ChildStandIn child_;
};

// Polls (real time) until pred holds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The "msg" of every diag entry of an operation log, accumulated.
class DiagLines {
public:
    explicit DiagLines(OpLog& log) : log_(log) {}
    std::vector<std::string> all() {
        for (const auto& line : log_.drainAll()) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("kind", "") == "diag_log") seen_.push_back(j.value("msg", ""));
        }
        return seen_;
    }
    std::vector<std::string> starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& d : all())
            if (d.rfind(prefix, 0) == 0) out.push_back(d);
        return out;
    }
    bool has(const std::string& text) {
        for (const auto& d : all())
            if (d.find(text) != std::string::npos) return true;
        return false;
    }

private:
    OpLog& log_;
    std::vector<std::string> seen_;
};

// The system log, captured.
class CapturedSystemLog {
public:
    CapturedSystemLog() {
        SystemLog::setSinkForTesting([this](const SystemLogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~CapturedSystemLog() { SystemLog::setSinkForTesting({}); }
    std::vector<SystemLogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::string allText() const {
        std::string text;
        for (const auto& r : records()) text += r.message + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SystemLogRecord> records_;
};

}  // namespace mirelane::testing
