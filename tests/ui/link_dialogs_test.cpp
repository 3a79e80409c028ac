// The batch link dialog against the real node store and link parsers.
#include "ui/link_dialogs.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "dialog_fixture.h"

using uitest::DialogTest;

namespace {

// ss://aes-256-cfb:pw@198.51.100.40:8388 and ss://chacha20-ietf-poly1305:pw@198.51.100.30:8388
const std::string kLinkA = "ss://YWVzLTI1Ni1jZmI6cHdAMTk4LjUxLjEwMC40MDo4Mzg4";
const std::string kLinkB = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0AxOTguNTEuMTAwLjMwOjgzODg=";
const std::string kQorb = "qorb://u::p@5:198.51.100.41:1080";

TEST(SplitBatchLinks, Separators) {
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a, b", {"a", "b"}}, {"a\r\nb\nc", {"a", "b", "c"}}, {" ,, ,", {}}, {"a,,b  c", {"a", "b", "c"}}, {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitBatchLinks(c.text), c.pieces) << c.text;
}

TEST_F(DialogTest, BatchAddCountsTheNodesItAdded) {
    const struct {
        const char* name;
        std::string text;
        const char* emptyBox;  // the dialog stays open with this message
        std::string refusals;  // the message of the links left out; "" when none was
        int added;
        std::vector<std::string> hosts;
    } cases[] = {
        {"two links after a comma and a blank",
         kLinkA + ", " + kLinkB,
         nullptr,
         "",
         2,
         {"198.51.100.40", "198.51.100.30"}},
        {"blanks and line breaks only", " \r\n \n ", "Input shadowsocks server link please.", "", 0, {}},
        {"commas and blanks only", " , ,, ", nullptr, "", 0, {}},
        {"three given, two added",
         kLinkA + "\n" + kLinkB + "\nss://aes-256-cfb:pass@192.0.2.10:0",
         nullptr,
         "1 of 3 links were not added.\n"
         "ss://aes-256-cfb:pass@192.0.2.10:0: The link's port is not a number from 1 to 65535.",
         2,
         {"198.51.100.40", "198.51.100.30"}},
        {"a link split over two lines",
         kLinkA.substr(0, 20) + "\r\n" + kLinkA.substr(20),
         nullptr,
         "2 of 2 links were not added.\n" + kLinkA.substr(0, 20) + ": The link is incomplete or has parts too many.\n" +
             kLinkA.substr(20) + ": The link does not start with ss://, ssr:// or qorb://.",
         0,
         {}},
        {"a qorb link beside a broken one",
         "ss://broken\n" + kQorb,
         nullptr,
         "1 of 2 links were not added.\nss://broken: The link's Base64 text is damaged.",
         1,
         {"198.51.100.41"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNodeMgr::ReleaseInstance();
        boxes_.Clear();
        CDialogBatchAddFromLink dialog;
        EXPECT_EQ(dialog.windowTitle(), "Batch add from SS/SSR link.");
        dialog.linkEdit()->setPlainText(QString::fromStdString(c.text));
        dialog.OnOK();
        if (c.emptyBox != nullptr) {
            EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{c.emptyBox});
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            // The links left out are named; the dialog closes either way.
            EXPECT_EQ(boxes_.Texts(), c.refusals.empty() ? std::vector<std::string>{} : std::vector{c.refusals});
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
        EXPECT_EQ(dialog.AddedCount(), c.added);
        std::vector<std::string> hosts;
        for (CNodeInfo* node : Store()->GetNodes()) hosts.push_back(node->GetHost());
        EXPECT_EQ(hosts, c.hosts);
    }
}

}  // namespace
