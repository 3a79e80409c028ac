#include "ui/link_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "account/node_store.h"
#include "account/share_link.h"
#include "foundation/language.h"
#include "foundation/sysutil.h"
#include "foundation/text.h"
#include "proxy/node_info.h"
#include "ui/skin_controls.h"

namespace {

QString Tr(const char* msgid) {
    return QString::fromUtf8(Gettext(msgid));
}

void Box(const char* msgid) {
    AppMessageBox(Gettext(msgid));
}

}  // namespace

// ---- CDialogAddFromLink ----

CDialogAddFromLink::CDialogAddFromLink(ILinkBarOwner* owner, QWidget* parent) : QDialog(parent), owner_(owner) {
    // A bar inside the owner, not a window of its own.
    setWindowFlags(Qt::Widget);
    setAutoFillBackground(true);
    setWindowTitle(Tr("Add server from proxy link."));
    caption_ = new QLabel(windowTitle(), this);
    edit_ = new LinkEdit(this);
    edit_->setObjectName("link");
    ok_ = new CSkinButton(Tr("OK"), this);
    cancel_ = new CSkinButton(Tr("Cancel"), this);
    ok_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 6);
    layout->addWidget(caption_);
    layout->addWidget(edit_);
    layout->addLayout(buttons);
    resize(360, sizeHint().height());
    connect(ok_, &QPushButton::clicked, this, &CDialogAddFromLink::OnOK);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    hide();
}

CDialogAddFromLink::~CDialogAddFromLink() = default;

void CDialogAddFromLink::ShowAndFocus() {
    edit_->clear();
    edit_->setFocus(Qt::OtherFocusReason);
}

void CDialogAddFromLink::OnOK() {
    std::string text = edit_->text().trimmed().toStdString();
    if (text.empty()) {
        Box("Please enter the proxy link( Support shadowsocks link ).");
        return;
    }
    ReplaceAll(text, "\r\n", "\n");
    LinkRefusal why = nullptr;
    const std::unique_ptr<CNodeInfo> node = ParseShareLink(text, &why);
    const std::string refusal = !node ? LinkRefusalText(Gettext(why)) : owner_ ? owner_->LoadNode(*node) : "";
    if (!refusal.empty()) {
        AppMessageBox(refusal.c_str());
        return;
    }
    accept();
}

void CDialogAddFromLink::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void CDialogAddFromLink::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

// ---- CDialogBatchAddFromLink ----

CDialogBatchAddFromLink::CDialogBatchAddFromLink(QWidget* parent) : CSkinDialog(parent) {
    SetWhiteBackground(this);
    setWindowTitle(Tr("Batch add from SS/SSR link."));
    instruction_ = new QLabel(Tr("Input SS/SSR link below( Seperated by comma, space, newline )"), this);
    edit_ = new CEditExMultiLine(this);
    add_ = new CSkinButton(Tr("Add"), this);
    add_->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(instruction_);
    layout->addWidget(edit_, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(add_);
    layout->addLayout(row);
    ResizeClient(QSize(420, 260));
    connect(add_, &QPushButton::clicked, this, &CDialogBatchAddFromLink::OnOK);
}

CDialogBatchAddFromLink::~CDialogBatchAddFromLink() = default;

void CDialogBatchAddFromLink::OnOK() {
    const std::string text = edit_->toPlainText().trimmed().toStdString();
    if (text.empty()) {
        Box("Input shadowsocks server link please.");
        return;
    }
    added_ = 0;
    const std::vector<std::string> links = SplitBatchLinks(text);
    std::vector<std::pair<std::string, LinkRefusal>> refused;
    // UTF-8 as the link bar takes it: the node store and the parsers work in UTF-8.
    for (const std::string& link : links) {
        LinkRefusal why = nullptr;
        if (CNodeMgr::GetInstance()->AddNodeFromLink(link, &why) != nullptr) ++added_;
        else refused.emplace_back(link, why);
    }
    // The dialog closes either way; the links it left out are named first.
    if (!refused.empty()) AppMessageBox(BatchRefusalText(static_cast<int>(links.size()), refused).c_str());
    accept();
}
