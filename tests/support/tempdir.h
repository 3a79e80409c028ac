// A fresh folder under /tmp, removed with everything in it when the object goes away.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes a whole file (creating parent folders); fails the test on error.
void WriteTextFile(const std::string& path, const std::string& text);
std::string ReadTextFile(const std::string& path);
// Waits (up to 5 s) until the clock file times come from has moved past the file's last change,
// so that any further change gives the file new times.  False on time-out or a missing file.
bool WaitForFileClockPastChange(const std::string& path);

}  // namespace testsupport
