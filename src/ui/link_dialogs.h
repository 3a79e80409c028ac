// Share links into nodes: CDialogAddFromLink is the link bar inside the node dialogs (one link
// fills the owning dialog's form), CDialogBatchAddFromLink adds every link of a pasted text to the
// node store at once.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include <string>
#include <vector>

#include "account/link_batch.h"
#include "ui/dialog_quarnel_base.h"
#include "ui/skin_dialog.h"

class CNodeInfo;
class CSkinButton;
class QLabel;

// The link bar's edit: Ctrl+A and a double click select the whole link.
using LinkEdit = CEditEx;

// What the link bar hands a parsed node to.
class ILinkBarOwner {
public:
    virtual ~ILinkBarOwner() = default;
    // Fills the form from the node and returns ""; or leaves the form alone and returns the
    // translated text saying why (a kind of node the form does not take, a name its lists lack).
    virtual std::string LoadNode(const CNodeInfo& node) = 0;
};

class CDialogAddFromLink : public QDialog {
    Q_OBJECT

public:
    // A hidden child of parent; owner may be null.
    CDialogAddFromLink(ILinkBarOwner* owner, QWidget* parent);
    ~CDialogAddFromLink() override;

    // Empties the edit and gives it the focus (the owner places and shows the bar first).
    void ShowAndFocus();
    // Button 1: parse the link and hand the node to the owner; the bar closes only then.
    void OnOK();

    LinkEdit* linkEdit() const { return edit_; }
    CSkinButton* okButton() const { return ok_; }
    CSkinButton* cancelButton() const { return cancel_; }

protected:
    // A press on the bar stays with the bar: the owner hides it on presses that reach the owner.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    ILinkBarOwner* owner_;
    QLabel* caption_;
    LinkEdit* edit_;
    CSkinButton* ok_;
    CSkinButton* cancel_;
};

class CDialogBatchAddFromLink : public CSkinDialog {
    Q_OBJECT

public:
    explicit CDialogBatchAddFromLink(QWidget* parent = nullptr);
    ~CDialogBatchAddFromLink() override;

    // Button 1: every link of the text that parses becomes a node; the dialog then closes, also
    // when none did.
    void OnOK();
    // Nodes added by the last OnOK.
    int AddedCount() const { return added_; }

    CEditExMultiLine* linkEdit() const { return edit_; }
    CSkinButton* addButton() const { return add_; }

private:
    CEditExMultiLine* edit_;
    QLabel* instruction_;
    CSkinButton* add_;
    int added_ = 0;
};
