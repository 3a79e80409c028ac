// The dialogs that add or edit one node by hand: CDialogAddNewSOCKSProxy (SOCKS 4/4a and 5) and
// CDialogAddNewSSRProxy (Shadowsocks and ShadowsocksR).  The form's checks and the save itself
// are plain functions (NodeForm, SaveNodeForm), so they are tested without widgets.
#pragma once

#include <QPointer>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ui/dialog_lookup.h"
#include "ui/link_dialogs.h"
#include "ui/skin_dialog.h"

class CComboBoxRundiAddProxy;
class CComboBoxRundiText;
class CNodeInfo;
class CPictureEx;
class CSkinButton;
class CSkinCheckBox;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QThread;

// An address literal as the dialogs take it: a ":" or anything inet_aton reads, "10.1.2" too.
bool IsAddressLiteral(const std::string& text);

// The SOCKS dialog's type combo: index 0 HTTP (3), 1 SOCKS 4/4a (4), 3 type 6, anything else
// SOCKS 5; and back, any other type giving index 2.
int NodeTypeToComboIndex(int type);
int ComboIndexToNodeType(int index);

// A node dialog's form as UTF-8 texts.
struct NodeForm {
    int type = 5;
    std::string server;  // trimmed
    int port = 0;
    std::string username;
    std::string password;
    std::string remarks;
    std::string method;
    std::string protocol;
    std::string protocolParam;
    std::string obfs;
    std::string obfsParam;
    int countryIndex = -1;
    std::string additionalRoute;
    std::string group;
};

// The port edit's text as the data exchange reads it: null with port set, else the message id
// of its refusal.
const char* ExchangePort(const std::string& text, int& port);
// The dialogs' own checks before the common steps; null when the form passes, else the message
// id.  A SOCKS form of type -1 has no type selected.
const char* CheckSocksForm(const NodeForm& form);
const char* CheckSsrForm(const NodeForm& form);

struct NodeSaveResult {
    const char* message = nullptr;  // message id of a refusal; null when the save went through
    int nodeId = -1;                // the added or edited node; -1 when the store refused it
};
// The steps common to both dialogs: route and group trimmed (an empty group is "Default Group"),
// the route checked or resolved, the node added (editId < 0) or updated, and a Direct route for a
// route address the table does not know yet.
NodeSaveResult SaveNodeForm(const NodeForm& form, int editId);
// Whether the form's additional route is a host name, which the save looks up first (the dialogs
// do that off the window thread and hand SaveNodeForm the address).
bool NodeRouteNeedsLookup(const NodeForm& form);

// The part both dialogs share: server, port, password, remarks, country, group, route, activate,
// the link bar and the country lookup.
class CNodeDialogBase : public CSkinDialog, public ILinkBarOwner {
    Q_OBJECT

public:
    ~CNodeDialogBase() override;

    // The node to edit; set before the dialog runs.
    void SetEditNode(CNodeInfo* node) { editNode_ = node; }
    // Fills the controls once; running the dialog (exec or show) does it when nobody did.
    void InitDialog();
    int EditMode() const { return editMode_; }
    // After OK: the added or edited node (-1 when the store refused it) and the activate box.
    int ResultNodeId() const { return resultNodeId_; }
    bool ActivateChecked() const;

    // "Save": checks, saves and ends the dialog with OK; a refusal shows its message and keeps
    // the dialog open.  An additional route given as a host name is looked up first on a thread
    // of the dialog's, the form held and "Wait..." shown meanwhile; closing the dialog calls the
    // lookup off and saves nothing.
    void OnOK();
    // From Save's start of the route's lookup until its answer has been used or dropped.
    bool LookingUpRoute() const { return routeLookup_.Pending(); }
    // Button 1144: the country of the server address, looked up on a thread of its own.
    void GeoLocate();
    bool GeoIdle() const { return geoIdle_; }
    // Button 1017: the link bar below the button, its edit focused.
    void ShowLinkBar();

    QLineEdit* serverEdit() const { return server_; }
    QLineEdit* portEdit() const { return port_; }
    QLineEdit* passwordEdit() const { return password_; }
    QLineEdit* remarksEdit() const { return remarks_; }
    QLineEdit* routeEdit() const { return route_; }
    // The row is the country index.
    CComboBoxRundiAddProxy* countryCombo() const { return country_; }
    QComboBox* groupCombo() const { return group_; }
    CSkinCheckBox* activateCheck() const { return activate_; }
    CSkinCheckBox* showPasswordCheck() const { return showPassword_; }
    QPushButton* linkButton() const { return linkButton_; }
    QPushButton* geoButton() const { return geoButton_; }
    CPictureEx* loadingPicture() const { return loading_; }
    CSkinButton* saveButton() const { return save_; }
    CDialogAddFromLink* linkBar() const { return linkBar_; }
    QLabel* waitText() const { return wait_; }

    // How big the lookup thread's stack is.
    static constexpr unsigned kGeoThreadStackBytes = 204800;

protected:
    // The lookup's thread function (the two dialogs name theirs differently).
    using GeoThreadFn = void (*)(CNodeDialogBase* dialog, const std::string& server);

    // editMode 1 edits the node handed over with SetEditNode; without one it adds.
    CNodeDialogBase(int editMode, QWidget* parent, const char* linkTip, GeoThreadFn geoThread);

    // The rows above and below the shared ones; the dialogs build theirs in their constructors.
    QFormLayout* form() const { return form_; }
    void AddServerRows();
    void AddPasswordRow();
    void AddCommonRows();
    // The dialog's own controls: filled, then (edit mode) taken from the node.
    virtual void InitOwnControls() = 0;
    virtual void LoadOwnFields(const CNodeInfo& node) = 0;
    // The dialog's own fields into the form, then the form's check: the refusal's message id, or
    // null when the node may be saved.
    virtual const char* ReadOwnFields(NodeForm& form) const = 0;
    // The fields the two forms share, read from the controls (port apart).
    void ReadCommonFields(NodeForm& form) const;
    // The port through the data exchange; false after its message.
    bool ExchangePortBox(int& port) const;
    // Shows the message id's translation.
    static void Box(const char* msgid);
    // The common steps and the end of the dialog.
    void SaveAndClose(const NodeForm& form);
    void GeoLookupBody(const std::string& server);

    // Esc and the close box: a pending lookup of the route is called off and its thread joined.
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    CNodeInfo* editNode_ = nullptr;

private:
    void OnGeoFailed();
    void OnGeoCountry(int index);
    void OnGeoDone();
    void SelectCountry(int index);
    void StopGeoThread();
    // The form's save once its route is an address (or empty).
    void SaveForm(const NodeForm& form);
    // While the route is looked up: "Wait..." shown and the controls that take input disabled.
    void SetWaiting(bool waiting);

    int editMode_;
    const GeoThreadFn geoBody_;
    bool initialised_ = false;
    int resultNodeId_ = -1;
    QFormLayout* form_;
    QLineEdit* server_;
    QLineEdit* port_;
    QLineEdit* password_;
    QLineEdit* remarks_;
    QLineEdit* route_;
    CComboBoxRundiAddProxy* country_;
    QComboBox* group_;
    QLabel* hint_;
    CSkinCheckBox* activate_;
    CSkinCheckBox* showPassword_;
    QPushButton* linkButton_;
    QPushButton* geoButton_;
    CPictureEx* loading_;
    CSkinButton* save_;
    CDialogAddFromLink* linkBar_;
    QLabel* wait_;
    // The controls the route's lookup disabled, enabled again after it.
    std::vector<QPointer<QWidget>> heldControls_;
    DialogLookup routeLookup_;

    // The lookup thread: one at a time; called off and joined before the dialog goes.
    bool geoIdle_ = true;
    QThread* geoThread_ = nullptr;
    std::atomic<bool> geoCancel_{false};

    friend void NodeGeoLocationThread(CNodeDialogBase* dialog, const std::string& server);
    friend void SsrNodeGeoLocationThread(CNodeDialogBase* dialog, const std::string& server);
};

class CDialogAddNewSOCKSProxy : public CNodeDialogBase {
    Q_OBJECT

public:
    explicit CDialogAddNewSOCKSProxy(int editMode = 0, QWidget* parent = nullptr);
    ~CDialogAddNewSOCKSProxy() override;

    // A SOCKS 4 or 5 node of a "qorb:" link fills type, server, port, user name and password;
    // other nodes are refused.
    std::string LoadNode(const CNodeInfo& node) override;

    CComboBoxRundiText* typeCombo() const { return type_; }
    QLineEdit* usernameEdit() const { return username_; }

protected:
    void InitOwnControls() override;
    void LoadOwnFields(const CNodeInfo& node) override;
    const char* ReadOwnFields(NodeForm& form) const override;

private:
    void OnTypeChanged();

    CComboBoxRundiText* type_;
    QLineEdit* username_;
};

class CDialogAddNewSSRProxy : public CNodeDialogBase {
    Q_OBJECT

public:
    explicit CDialogAddNewSSRProxy(int editMode = 0, QWidget* parent = nullptr);
    ~CDialogAddNewSSRProxy() override;

    // Only Shadowsocks and ShadowsocksR nodes whose cipher, protocol and obfs are in the lists
    // (a name the lists lack could only be saved empty); the form takes the node's values and a
    // country lookup starts.
    std::string LoadNode(const CNodeInfo& node) override;

    QComboBox* cipherCombo() const { return cipher_; }
    QComboBox* protocolCombo() const { return protocol_; }
    QComboBox* obfsCombo() const { return obfs_; }
    QLineEdit* protocolParamEdit() const { return protocolParam_; }
    QLineEdit* obfsParamEdit() const { return obfsParam_; }

protected:
    void InitOwnControls() override;
    void LoadOwnFields(const CNodeInfo& node) override;
    const char* ReadOwnFields(NodeForm& form) const override;

private:
    void OnProtocolChanged();
    void OnObfsChanged();

    QComboBox* cipher_;
    QComboBox* protocol_;
    QComboBox* obfs_;
    QLineEdit* protocolParam_;
    QLineEdit* obfsParam_;
};

// The lookup threads' functions: resolve the server, ask the country service, and post the
// result to the dialog (a closed dialog drops it).
void NodeGeoLocationThread(CNodeDialogBase* dialog, const std::string& server);
void SsrNodeGeoLocationThread(CNodeDialogBase* dialog, const std::string& server);
