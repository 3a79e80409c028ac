// CDialogAdditionalRouteMgr: lists, adds and deletes the additional routes.  An address may be
// typed as a host name; a thread of the dialog resolves it, and everything else (the checks, the
// table, the file, the list and the controls) happens on the GUI thread when the answer comes
// back.  A dialog that closes while a name is being resolved calls the lookup off and joins its
// thread: nothing of the resolve outlives the dialog.
#pragma once

#include <QString>

#include <atomic>
#include <string>

#include "ui/dialog_lookup.h"
#include "ui/list_edit_dialog.h"

class CComboBoxRundiText;
class CSkinEdit;
class QLabel;

class CDialogAdditionalRouteMgr : public CListEditDialog {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 157;
    static constexpr int kActionComboId = 1051;
    static constexpr int kAddButtonId = 1060;
    static constexpr int kAddressEditId = 1003;
    static constexpr int kRouteListId = 1056;
    static constexpr int kDeleteButtonId = 1058;
    static constexpr int kWaitTextId = 1061;
    static constexpr int kActionLabelId = 1162;
    static constexpr int kAddressLabelId = 1059;

    explicit CDialogAdditionalRouteMgr(QWidget* parent = nullptr);
    // Calls a resolve still running off and joins its thread.
    ~CDialogAdditionalRouteMgr() override;

    void RefreshList() override;
    static QString ActionText(int action);

    void OnAdd() override;
    void OnDelete() override;

    // True from OnAdd's start of a resolve until its answer has been used or dropped.
    bool Resolving() const { return resolving_; }

    CComboBoxRundiText* actionCombo() const { return action_; }
    CSkinEdit* addressEdit() const { return address_; }
    QTableWidget* routeList() const { return list_; }
    QLabel* waitText() const { return wait_; }

    // Resolve threads that have not returned yet, in the whole program.
    static int RunningResolvers();

protected:
    // While a name resolves the controls stay as they are.
    void OnMarkMoved(int row) override;
    // Esc and the close box: a pending resolve is called off and its thread joined.
    void done(int result) override;
    // Title, texts, columns and the entry controls' choices.
    void InitControls() override;

private:
    // The answer of the resolve, on the GUI thread: "" when the name did not resolve.
    void AddResolvedRoutes(const std::string& address);
    void SetBusy(bool busy);
    void DropPendingResolve();

    CComboBoxRundiText* action_;
    CSkinEdit* address_;
    QLabel* wait_;
    QLabel* actionLabel_;
    QLabel* addressLabel_;

    bool resolving_ = false;
    std::wstring enteredText_;
    int enteredAction_ = 0;
    DialogLookup resolver_;
};

// The resolve thread's body: the address of the entered text (itself when it is an address
// literal, else the host cache's or the resolver's first address), "" when it did not resolve.
// Once `cancel` is set the lookup ends at once and stores nothing.
std::string RouteResolveThreadProc(const std::string& text, const std::atomic<bool>& cancel);
