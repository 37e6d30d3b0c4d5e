#pragma once

class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// The widget tree of VersionTipsWnd, owned by the dialog through the parent chain. Members carry
// the widgets' object names. UI thread only.
class VersionTipsWndForm
{
public:
    QWidget* verticalLayoutWidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* title = nullptr;
    QTextEdit* contentTxt = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* skip_btn = nullptr;
    QSpacerItem* horizontalSpacer_2 = nullptr;
    QPushButton* ok_btn = nullptr;
    QSpacerItem* horizontalSpacer_3 = nullptr;

    // Builds the form on `dialog`, sets its texts and connects ok_btn to the dialog's close().
    void setupUi(QDialog* dialog);
    // Sets every text through the translation context "VersionTipsWnd".
    void retranslateUi(QDialog* dialog);
};
