// The notice page over HTTPS, run as an ordinary user: the provider's server is vouched for by
// "curl-ca-bundle.crt" beside the program, as for the billing client; nothing else is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>

#include <filesystem>
#include <string>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "page_test_support.h"
#include "support/https_fixture.h"
#include "support/https_server.h"
#include "support/tempdir.h"
#include "ui/ui_wait.h"
#include "ui/webpage/web_page_dialog.h"

namespace {

using pagetest::RunInChild;
using uitest::WaitUntil;

constexpr int kPageLoadMs = 60000;  // Chromium's first start on a busy machine

// Readable by the user the page runs as.
void OpenToAll(const std::string& path, mode_t mode) {
    ::chmod(path.c_str(), mode);
}

TEST(NoticePageCertificates, TheProgramFoldersCaBundleVouchesForTheServer) {
    testsupport::TempDir pkiDir, work, selfWork;
    testsupport::TestPki pki;
    ASSERT_TRUE(testsupport::MakeTestPki(pkiDir.path(), pki)) << "openssl could not make the test CA";
    const std::string page = "<html><body style='background:#2050a0'>notice</body></html>";
    const std::string script = testsupport::Script(
        {testsupport::Route(R"("path":"/gonggao2","headers":[["Content-Type","text/html"]],"body":")" +
                            testsupport::JsonEscape(page) + "\"")});
    testsupport::ScriptedHttpServer signedByCa, selfSigned;
    ASSERT_TRUE(signedByCa.Start(work.path(), script, pki.serverCert, pki.serverKey)) << signedByCa.Log();
    ASSERT_TRUE(selfSigned.Start(selfWork.path(), script, pki.selfSignedCert, pki.selfSignedKey)) << selfSigned.Log();

    const struct {
        const char* name;
        bool bundle;
        const testsupport::ScriptedHttpServer* server;
        bool loads;
    } cases[] = {
        {"signed by the bundle's CA", true, &signedByCa, true},
        {"self-signed, the bundle beside", true, &selfSigned, false},
        {"signed by that CA, no bundle", false, &signedByCa, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A program folder: the build's artwork and, maybe, the CA bundle.
        testsupport::TempDir program;
        OpenToAll(program.path(), 0755);
        std::filesystem::create_directory_symlink(std::string(ZORVANE_BUILD_DIR) + "/res", program / "res");
        if (c.bundle) {
            std::filesystem::copy_file(pki.caCert, program / "curl-ca-bundle.crt");
            OpenToAll(program / "curl-ca-bundle.crt", 0644);
        }
        const std::string url = c.server->Origin() + "/gonggao2";
        auto asked = [&] {
            int n = 0;
            for (const auto& request : c.server->Requests()) n += request.path == "/gonggao2";
            return n;
        };
        const int before = asked();
        RunInChild(
            [&] {
                SetAppDir(Utf8ToWide(program.path()));
                CDialogMyDHtmlPage dialog(CDialogMyDHtmlPage::kTemplateId, nullptr, CDialogLoadingPage::kTemplateId,
                                          225, "GIF", L"Page is loading, please wait...", Utf8ToWide(url));
                dialog.resize(480, 200);
                dialog.CreatePage(nullptr);
                dialog.show();
                int result = -1;
                QObject::connect(&dialog, &CDialogMyDHtmlPage::pageLoaded, [&](bool ok) { result = ok ? 1 : 0; });
                ASSERT_TRUE(WaitUntil([&] { return result != -1; }, kPageLoadMs));
                EXPECT_EQ(result, c.loads ? 1 : 0);
            },
            pagetest::kNobody);
        EXPECT_EQ(asked() > before, c.loads) << c.server->Log();
    }
}

}  // namespace
