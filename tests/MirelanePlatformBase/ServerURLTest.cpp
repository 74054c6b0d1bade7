#include "MirelanePlatform/base/ServerURL.h"

#include <gtest/gtest.h>

namespace mirelane {
namespace {

TEST(ServerURL, HttpsAlwaysPlainHttpOnlyToLoopback) {
    const struct {
        const char* url;
        ServerURLCheck expected;
    } cases[] = {
        {"https://api.mirelane.app", ServerURLCheck::ok},
        {"https://example.com:8443/base", ServerURLCheck::ok},
        {"http://127.0.0.1:8080", ServerURLCheck::ok},
        {"http://localhost/x", ServerURLCheck::ok},
        {"http://[::1]:9000", ServerURLCheck::ok},
        {"http://api.mirelane.app", ServerURLCheck::notHTTPS},
        {"http://127.example.com", ServerURLCheck::notHTTPS},
        {"ftp://127.0.0.1/x", ServerURLCheck::notHTTPS},
        {"not a url", ServerURLCheck::notAURL},
        {"", ServerURLCheck::notAURL},
    };
    for (const auto& c : cases) EXPECT_EQ(checkServerURL(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace mirelane
