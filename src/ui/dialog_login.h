// CDialogLogin: the first window.  The user's provider account is logged in on the worker
// thread, the bought nodes fill the node store, and the window ends with OK once at least one node
// came back.  It remembers the account and can log in by itself at the next start.
#pragma once

#include <QString>

#include "ui/dialog_quarnel_base.h"

class CSkinButton;
class CSkinCheckBox;
class CHyperLink;
class CPictureEx;
class QLabel;

class CDialogLogin : public CDialogQuarnelBase {
    Q_OBJECT

public:
    static constexpr int kTemplateId = 104;
    static constexpr const char* kVersionText = "6.0";

    explicit CDialogLogin(QWidget* parent = nullptr);
    ~CDialogLogin() override;

    // The fifth reserved hook: the input controls.
    void Reserved5(int enable) override;
    void EnableControls(bool enable) { Reserved5(enable ? 1 : 0); }
    // Worker thread.
    int DoWorkerAction() override;
    int DoLogin();

    // OK (Enter or "Log in").
    void OnOK();
    // Cancel calls a login in progress off (its request ends at once, no further attempt starts),
    // drops the worker's updates, joins it and ends the dialog.
    void OnCancel();

    const QString& UserName() const { return userName_; }
    const QString& Password() const { return password_; }
    int RememberFlag() const { return remember_; }

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

protected:
    bool OnInitDialog() override;
    void RepositionControls() override;

private:
    void DataExchange(bool fromControls);
    void OnLoginDone();

    QString userName_;
    QString password_;
    int remember_ = 0;
    CSkinEdit* userEdit_;
    CSkinEdit* passwordEdit_;
    CSkinCheckBox* rememberBox_;
    CSkinButton* loginButton_;
    QLabel* heading_;
    CHyperLink* registerLink_;
    CHyperLink* rechargeLink_;
    CHyperLink* forgotLink_;
    CPictureEx* logo_;
    CPictureEx* picture1121_;
    CPictureEx* picture1123_;
};
