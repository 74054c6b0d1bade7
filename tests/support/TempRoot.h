#pragma once

#include <filesystem>
#include <string>

namespace mirelane::testing {

// A temporary filesystem root for one test: created empty, installed as the
// process's Paths root, removed (with the override) when the test ends.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Creates the system folders the programs expect (Application Support,
    // Logs, run and db folders) under the root.
    void makeSystemFolders() const;

private:
    std::filesystem::path path_;
};

// A fresh temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string fileContents(const std::filesystem::path& path);
// Replaces a file's content with `data` (no atomic rename: tests use it to
// plant what the code under test must cope with).
void overwriteFile(const std::filesystem::path& path, const std::string& data);

// Sets TZ for the life of the object and restores it after.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz);
    ~ScopedTimeZone();

private:
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace mirelane::testing
