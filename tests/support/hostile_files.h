// What a reader may find where it expects a regular file, and a way to run that reader without
// letting it hang or eat the test's memory when it does not cope.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

enum class HostileFile {
    kFifo,         // a FIFO without a writer: a blocking open waits for ever
    kDevZeroLink,  // a symbolic link to /dev/zero: reading it never ends
    kOverCap,      // a regular file one byte larger than the reader's cap
};

inline constexpr HostileFile kHostileFiles[] = {HostileFile::kFifo, HostileFile::kDevZeroLink, HostileFile::kOverCap};

const char* HostileFileName(HostileFile kind);

// Puts one at path, replacing what was there and creating missing folders.  The over-cap file
// starts with `head` (text a reader would take if it read the file) and is padded with zeros,
// without using the disk space, to capBytes + 1 bytes.  Fails the test when it cannot.
void PlaceHostileFile(HostileFile kind, const std::string& path, const std::string& head, size_t capBytes);

// Runs body in a child process and returns what it returned, or nullopt when the child did not
// end within timeoutMs (scaled; it is then killed), died, or ran past 2 GiB of address space
// (outside sanitizer builds, whose shadow memory needs more).  The child shares nothing back:
// whatever body changes stays in the child.
std::optional<std::string> RunForked(const std::function<std::string()>& body, int timeoutMs);

}  // namespace testsupport
