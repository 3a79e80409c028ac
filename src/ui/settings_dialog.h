// CDialogSettings: the modal "Settings" window.  The local connection and the TAP adapter, the
// DNS servers given to the TAP adapter (a public resolver or the user's own), UDP and DNS through
// the node, starting with the desktop session, connecting after start-up with its delay, hiding
// the window once connected and logging in automatically.  Everything lives in g_settings; "Save"
// checks the whole form before it changes anything, then stores, writes the autostart entry and
// saves the settings file.
//
// CIPAddressCtrl: four octet fields.  CSpinButtonCtrl: up and down arrows stepping the number of
// a buddy edit within a range.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "netcfg/adapters.h"
#include "ui/skin_dialog.h"

class CComboBoxRundiText;
class CSkinButton;
class CSkinCheckBox;
class CSkinEdit;
class QLabel;
class QLineEdit;
class QToolButton;

// One public resolver (or the user's own choice) of the DNS list.
struct DnsPreset {
    const wchar_t* name;   // English label: what the settings store
    const wchar_t* name2;  // Chinese (PRC) label
    const wchar_t* dns1;
    const wchar_t* dns2;
    int enabled;
    int advise;  // 1 proxying DNS is recommended, 2 it is not, 0 no advice
};

// Rows 0 to 27 are shown; the table ends with a row whose English label is empty.
inline constexpr int kDnsPresetRows = 28;
inline constexpr int kOwnDnsRow = 27;
extern const DnsPreset DnsPresets[kDnsPresetRows + 1];

class CIPAddressCtrl : public QWidget {
    Q_OBJECT

public:
    explicit CIPAddressCtrl(QWidget* parent = nullptr);

    // Four dotted parts fill the four fields, an empty part leaving its field blank; anything else
    // leaves them all blank.
    void SetAddress(const QString& dotted);
    void ClearAddress();
    bool IsBlank() const;
    // The four parts (a blank part reads 0, a larger one 255); returns how many are not blank.
    int GetAddress(uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) const;
    QString Text() const;
    // The four fields as typed, blanks kept ("9.9.." for two typed parts); "" when all are blank.
    // SetAddress takes it back.
    QString Typed() const;
    QLineEdit* Field(int i) const { return fields_[i]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* fields_[4];
};

class CSpinButtonCtrl : public QWidget {
    Q_OBJECT

public:
    explicit CSpinButtonCtrl(QWidget* parent = nullptr);

    void SetRange(int lower, int upper);
    void SetBuddy(QLineEdit* buddy) { buddy_ = buddy; }
    // The buddy's number moved by steps, kept within the range.
    void StepBy(int steps);
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

private:
    QLineEdit* buddy_ = nullptr;
    QToolButton* up_;
    QToolButton* down_;
    int lower_ = 0;
    int upper_ = 100;
};

class CDialogSettings : public CSkinDialog {
    Q_OBJECT

public:
    explicit CDialogSettings(QWidget* parent = nullptr);
    ~CDialogSettings() override;

    // Esc and the close box: refused while the settings name neither a local connection nor a
    // TAP adapter.
    void reject() override;

    void OnInitDialog();
    void FillTapAdapters();
    void FillDnsPresets();
    void OnDnsPresetChange();
    void OnAutoConnectClick();
    void OnSave();
    void OnCancel();
    // The delay edit's number into delay_ (0 when it holds none), or delay_ into the edit.
    void DoDataExchange(bool saveAndValidate);

    // Whether the last save stored another local connection.
    bool LocalConnectionChanged() const { return localConnectionChanged_; }
    // The user's own pair: the stored one, then what was last typed into the fields.
    std::wstring OwnDns1() const { return ownDns1_; }
    std::wstring OwnDns2() const { return ownDns2_; }

    CComboBoxRundiText* localCombo() const { return localCombo_; }
    CComboBoxRundiText* tapCombo() const { return tapCombo_; }
    CComboBoxRundiText* dnsCombo() const { return dnsCombo_; }
    CIPAddressCtrl* primaryDns() const { return primaryDns_; }
    CIPAddressCtrl* secondaryDns() const { return secondaryDns_; }
    QLabel* adviceLabel() const { return advice_; }
    CSkinEdit* delayEdit() const { return delayEdit_; }
    CSpinButtonCtrl* delaySpin() const { return delaySpin_; }
    CSkinButton* saveButton() const { return save_; }
    // The check box with that id (1073 to 1078, 1113, 1152).
    CSkinCheckBox* checkBox(int id) const;

private:
    const netcfg::NetworkConnection* SelectedConnection(CComboBoxRundiText* combo) const;

    std::vector<netcfg::NetworkConnection> connections_;
    std::wstring ownDns1_;
    std::wstring ownDns2_;
    // The preset whose addresses the fields show; -1 before the first.
    int shownPreset_ = -1;
    int delay_ = 0;
    bool localConnectionChanged_ = false;

    CComboBoxRundiText* localCombo_;
    CComboBoxRundiText* tapCombo_;
    CComboBoxRundiText* dnsCombo_;
    CIPAddressCtrl* primaryDns_;
    CIPAddressCtrl* secondaryDns_;
    QLabel* advice_;
    CSkinEdit* delayEdit_;
    CSpinButtonCtrl* delaySpin_;
    CSkinButton* save_;
};
