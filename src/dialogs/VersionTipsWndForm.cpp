/*
 * Builds the new-version prompt as one vertical layout: a title label, a read-only text box and a
 * row with the two buttons. setupUi creates the widgets, fills in their texts through
 * retranslateUi and makes the connections last. The title and content set here are blank;
 * Launcher::showVersionTips writes the real ones before each showing, so a later retranslateUi
 * call would wipe them.
 */
#include "dialogs/VersionTipsWndForm.h"

#include "dialogs/DialogFrame.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// A new item per call, because the layout that receives it owns and deletes it. Three gaps of 100
// leave at most 240 of the dialog's 540 pixels for both buttons.
QSpacerItem* fixedGap()
{
    return new QSpacerItem(100, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
}

} // namespace

void VersionTipsWndForm::setupUi(QDialog* dialog)
{
    const DialogFrame frame = DialogFrame::build(dialog, "VersionTipsWnd", QSize(540, 320), QRect(0, 0, 540, 320));
    verticalLayoutWidget = frame.container;
    verticalLayout = frame.layout;

    title = new QLabel(verticalLayoutWidget);
    title->setObjectName(QStringLiteral("title"));
    verticalLayout->addWidget(title);

    contentTxt = new QTextEdit(verticalLayoutWidget);
    contentTxt->setObjectName(QStringLiteral("contentTxt"));
    contentTxt->setReadOnly(true);
    verticalLayout->addWidget(contentTxt);

    // Made without a parent; addLayout below hands it to verticalLayout.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(6);
    horizontalSpacer = fixedGap();
    horizontalLayout->addItem(horizontalSpacer);
    skip_btn = new QPushButton(verticalLayoutWidget);
    skip_btn->setObjectName(QStringLiteral("skip_btn"));
    // Neither Tab nor a click moves the keyboard focus here; showVersionTips gives it to ok_btn.
    skip_btn->setFocusPolicy(Qt::NoFocus);
    horizontalLayout->addWidget(skip_btn);
    horizontalSpacer_2 = fixedGap();
    horizontalLayout->addItem(horizontalSpacer_2);
    ok_btn = new QPushButton(verticalLayoutWidget);
    ok_btn->setObjectName(QStringLiteral("ok_btn"));
    horizontalLayout->addWidget(ok_btn);
    horizontalSpacer_3 = fixedGap();
    horizontalLayout->addItem(horizontalSpacer_3);
    verticalLayout->addLayout(horizontalLayout);

    retranslateUi(dialog);
    // skip_btn gets no such connection: Launcher::onTipsSkip closes the dialog itself.
    QObject::connect(ok_btn, &QPushButton::clicked, dialog, &QDialog::close);
    // Matches slots named like on_ok_btn_clicked, so the object names must be set first.
    QMetaObject::connectSlotsByName(dialog);
}

void VersionTipsWndForm::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("VersionTipsWnd", "Message"));
    title->setText(QString());
    contentTxt->setHtml(QCoreApplication::translate(
        "VersionTipsWnd",
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
        "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
        "p, li { white-space: pre-wrap; }\n"
        "</style></head><body style=\" font-family:'SimSun'; font-size:9pt; font-weight:400; font-style:normal;\">\n"
        "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
        "-qt-block-indent:0; text-indent:0px;\"><br /></p></body></html>"));
    skip_btn->setText(QCoreApplication::translate("VersionTipsWnd", "Skip"));
    ok_btn->setText(QCoreApplication::translate("VersionTipsWnd", "Update"));
}
