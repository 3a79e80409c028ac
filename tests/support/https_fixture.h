// A test whose program folder is a fresh folder holding a test CA as "curl-ca-bundle.crt", with
// HTTPS servers whose certificates that CA signed.  Header-only; links with the foundation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "support/https_server.h"
#include "support/tempdir.h"

namespace testsupport {

class HttpsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MakeTestPki(pkiDir_.path(), pki_)) << "openssl could not make the test CA";
        savedAppDir_ = GetAppDir();
        SetAppDir(Utf8ToWide(appDir_.path()));
        std::filesystem::copy_file(pki_.caCert, appDir_ / "curl-ca-bundle.crt");
    }
    void TearDown() override { SetAppDir(savedAppDir_); }

    // HTTPS with the certificate the program folder's CA signed.
    void StartServer(ScriptedHttpServer& server, const std::string& script) {
        ASSERT_TRUE(server.Start(work_.path(), script, pki_.serverCert, pki_.serverKey)) << server.Log();
    }
    void StartSelfSignedServer(ScriptedHttpServer& server, const std::string& script) {
        ASSERT_TRUE(server.Start(work_.path(), script, pki_.selfSignedCert, pki_.selfSignedKey)) << server.Log();
    }
    void StartPlainServer(ScriptedHttpServer& server, const std::string& script) {
        ASSERT_TRUE(server.Start(work_.path(), script)) << server.Log();
    }

    TempDir pkiDir_;
    TempDir appDir_;
    TempDir work_;
    TestPki pki_;
    std::wstring savedAppDir_;
};

// Script text for https_server.py: routes are JSON object bodies without their braces.
inline std::string Route(const std::string& fields) {
    return "{" + fields + "}";
}
inline std::string Script(const std::vector<std::string>& routes, const std::string& extra = "") {
    std::string s = "{" + extra + (extra.empty() ? "" : ",") + "\"routes\":[";
    for (size_t i = 0; i < routes.size(); ++i) s += (i ? "," : "") + routes[i];
    return s + "]}";
}

}  // namespace testsupport
