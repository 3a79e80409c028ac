// gsettings as the tests' desktop user (nobody, or a uid of the test's own), on a keyfile in a
// folder of the test's own: independently of the code under test, for setting the desktop's proxy
// settings up and reading them back.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/peers.h"

namespace testsupport {

// The output without its final line breaks; a failure fails the test unless status is asked for.
inline std::string GsettingsAs(uid_t uid, const std::string& configHome, const std::vector<std::string>& args,
                               int* status = nullptr) {
    std::vector<std::string> argv = {FindProgram("setpriv"),
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid),
                                     "--clear-groups",
                                     FindProgram("env"),
                                     "-i",
                                     "HOME=/nonexistent",
                                     "GSETTINGS_BACKEND=keyfile",
                                     "XDG_CONFIG_HOME=" + configHome,
                                     FindProgram("gsettings")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = RunProgram(argv, {}, "", 15000, &out);
    if (status) *status = rc;
    else EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline std::string GsettingsAsNobody(const std::string& configHome, const std::vector<std::string>& args,
                                     int* status = nullptr) {
    return GsettingsAs(65534, configHome, args, status);
}

}  // namespace testsupport
