#pragma once

class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// The widget tree of MessageWnd, owned by the dialog through the parent chain. Members carry the
// widgets' object names. UI thread only.
class MessageWndForm
{
public:
    QWidget* verticalLayoutWidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label = nullptr;
    QTextEdit* textEdit = nullptr;
    QLabel* label_2 = nullptr;
    QLabel* label_3 = nullptr;
    QLabel* label_4 = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* pushButton = nullptr;

    // Builds the form on `dialog`, sets its texts and connects the button to the dialog's close().
    void setupUi(QDialog* dialog);
    // Sets every text through the translation context "MessageWnd".
    void retranslateUi(QDialog* dialog);
};
