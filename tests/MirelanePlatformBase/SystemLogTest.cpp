#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MirelanePlatform/base/SystemLog.h"

using namespace mirelane;

TEST(SystemLog, SinkThatLogsItselfDoesNotDeadlock) {
    std::vector<std::string> seen;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        seen.push_back(r.message);
        if (r.message == "outer") SystemLog::log(LogLevel::info, "s", "c", "inner");
    });
    SystemLog::log(LogLevel::error, "s", "c", "outer");
    SystemLog::setSinkForTesting({});
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

// Under systemd, standard error is the journal's stream when JOURNAL_STREAM
// names its device and inode: the programs then leave their copies of the
// system log's lines out of it.
TEST(SystemLog, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
    char name[] = "/tmp/journal-stream-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string otherInode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const std::string trailing = self + "x";
    struct Case {
        const char* stream;
        bool journal;
    };
    const Case cases[] = {
        {self.c_str(), true},
        {otherInode.c_str(), false},
        {nullptr, false},
        {"", false},
        {"12", false},
        {trailing.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream ? c.stream : "(unset)");
        EXPECT_EQ(SystemLog::standardErrorIsJournal(c.stream, fd), c.journal);
    }
    ::close(fd);
}
