/*
 * Builds the message dialog's widgets and fills in their texts. setupUi takes the container and
 * vertical layout from DialogFrame::build and stacks the rows top to bottom in the order they are
 * added. It then calls retranslateUi for the fixed texts; the text box stays empty until the
 * dialog's owner fills it.
 */
#include "dialogs/MessageWndForm.h"

#include "dialogs/DialogFrame.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

void MessageWndForm::setupUi(QDialog* dialog)
{
    // The container keeps this geometry, because no layout on the dialog itself resizes it.
    const DialogFrame frame = DialogFrame::build(dialog, "MessageWnd", QSize(650, 320), QRect(0, 0, 651, 321));
    verticalLayoutWidget = frame.container;
    verticalLayout = frame.layout;

    label = new QLabel(verticalLayoutWidget);
    label->setObjectName(QStringLiteral("label"));
    verticalLayout->addWidget(label);

    textEdit = new QTextEdit(verticalLayoutWidget);
    textEdit->setObjectName(QStringLiteral("textEdit"));
    textEdit->setReadOnly(true);
    verticalLayout->addWidget(textEdit);

    label_2 = new QLabel(verticalLayoutWidget);
    label_2->setObjectName(QStringLiteral("label_2"));
    verticalLayout->addWidget(label_2);

    label_3 = new QLabel(verticalLayoutWidget);
    label_3->setObjectName(QStringLiteral("label_3"));
    // The layout offers 651 - 10 - 10 = 631 pixels of width; this label stops at 600.
    label_3->setMaximumWidth(600);
    label_3->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The reasons are longer than the dialog is wide in some fonts: they wrap instead of being cut.
    label_3->setWordWrap(true);
    verticalLayout->addWidget(label_3);

    label_4 = new QLabel(verticalLayoutWidget);
    label_4->setObjectName(QStringLiteral("label_4"));
    label_4->setWordWrap(true);
    verticalLayout->addWidget(label_4);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(6);
    // The expanding spacer takes the row's spare width, which pushes the button to the right edge.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    pushButton = new QPushButton(verticalLayoutWidget);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    horizontalLayout->addWidget(pushButton);
    verticalLayout->addLayout(horizontalLayout);

    // Must follow the creation of the labels and the button, whose pointers it uses.
    retranslateUi(dialog);
    // Closing a shown QDialog rejects it, which ends the caller's exec().
    QObject::connect(pushButton, &QPushButton::clicked, dialog, &QDialog::close);
    QMetaObject::connectSlotsByName(dialog);
}

// Can run again after a language change, once setupUi has run; it leaves the text box's content
// alone.
void MessageWndForm::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("MessageWnd", "Message"));
    label->setText(QCoreApplication::translate("MessageWnd", "Can not override following files:"));
    label_2->setText(QCoreApplication::translate("MessageWnd", "possible reasons:"));
    label_3->setText(QCoreApplication::translate(
        "MessageWnd",
        "1. some of above files are readonly, please manually remove read-only tag or restart in admin mode. "));
    label_4->setText(QCoreApplication::translate(
        "MessageWnd", "2. some of above files are being used by other applications, please close them and restart. "));
    pushButton->setText(QCoreApplication::translate("MessageWnd", "ok"));
}
