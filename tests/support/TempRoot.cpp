#include "support/TempRoot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane::testing {

namespace {
std::filesystem::path makeTempDir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that paths compare equal to those the code under test builds.
    return std::filesystem::canonical(templ);
}
}  // namespace

TempRoot::TempRoot() : path_(makeTempDir("mirelane-root")) {
    Paths::setRootForTesting(path_);
}

TempRoot::~TempRoot() {
    Paths::setRootForTesting({});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempRoot::makeSystemFolders() const {
    std::filesystem::create_directories(Paths::appSupport());
    std::filesystem::create_directories(Paths::systemLogs());
    std::filesystem::create_directories(Paths::runDir());
    std::filesystem::create_directories(Paths::dbDir());
}

TempDir::TempDir() : path_(makeTempDir("mirelane-tmp")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) {
        old_ = old;
        hadOld_ = true;
    }
    ::setenv("TZ", tz.c_str(), 1);
    LocalCalendar::resetTimeZone();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (hadOld_) {
        ::setenv("TZ", old_.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    LocalCalendar::resetTimeZone();
}

std::string fileContents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void overwriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace mirelane::testing
