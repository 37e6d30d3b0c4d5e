// The two small dialogs: their forms, texts, sizes and what their buttons do.

#include "dialogs/MessageWnd.h"
#include "dialogs/VersionTipsWnd.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Collects the names of every QObject below the root at any depth, layouts included, since
// findChildren searches recursively. Unnamed objects are skipped, and so are "qt_" names, which Qt
// gives to its own inner widgets, such as a text edit's viewport.
QStringList objectNames(const QObject& root)
{
    QStringList names;
    for (const QObject* child : root.findChildren<QObject*>()) {
        if (!child->objectName().isEmpty() && !child->objectName().startsWith("qt_"))
            names << child->objectName();
    }
    return names;
}

TEST(MessageWndTest, FormTextsAndSize)
{
    MessageWnd dialog;
    EXPECT_EQ(dialog.objectName(), "MessageWnd");
    EXPECT_EQ(dialog.size(), QSize(650, 320));
    // Equal limits mean the user cannot resize the dialog; with the check above they pin it to 650
    // x 320.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.windowTitle(), "Message");
    EXPECT_EQ(dialog.ui.label->text(), "Can not override following files:");
    EXPECT_EQ(dialog.ui.label_2->text(), "possible reasons:");
    EXPECT_EQ(dialog.ui.label_3->text(), "1. some of above files are readonly, please manually remove read-only tag "
                                         "or restart in admin mode. ");
    EXPECT_EQ(dialog.ui.label_4->text(),
              "2. some of above files are being used by other applications, please close them and restart. ");
    EXPECT_EQ(dialog.ui.pushButton->text(), "ok");
    EXPECT_TRUE(dialog.ui.textEdit->isReadOnly());
    EXPECT_EQ(dialog.ui.label_3->maximumWidth(), 600);
    EXPECT_EQ(dialog.ui.verticalLayoutWidget->geometry(), QRect(0, 0, 651, 321));
    EXPECT_EQ(dialog.ui.verticalLayout->spacing(), 12);
    EXPECT_EQ(dialog.ui.horizontalLayout->spacing(), 6);
    const QStringList names = objectNames(dialog);
    // Checks presence only, so an extra named object does not fail the test.
    for (const char* name : {"verticalLayoutWidget", "verticalLayout", "label", "textEdit", "label_2", "label_3",
                             "label_4", "horizontalLayout", "pushButton"})
        EXPECT_TRUE(names.contains(name)) << name;
    // A class without its own Q_OBJECT would report its base class's name here.
    EXPECT_STREQ(dialog.metaObject()->className(), "MessageWnd");
}

TEST(MessageWndTest, MessageLinesReplaceEachOtherAndOkCloses)
{
    MessageWnd dialog;
    // The three escaped bytes are one UTF-8 character, so this also checks that the message is
    // decoded as UTF-8.
    dialog.setMessage("a/one.txt<br/>b/two.dat<br/>three \xe6\x96\x87.bin");
    EXPECT_EQ(dialog.ui.textEdit->toPlainText(), QString::fromUtf8("a/one.txt\nb/two.dat\nthree \xe6\x96\x87.bin"));
    // The text is taken as HTML, where a raw newline is mere white space: it comes back as a
    // blank, and only <br/> breaks a line. The earlier three lines must be gone too.
    dialog.setMessage("only.txt\nsame line");
    EXPECT_EQ(dialog.ui.textEdit->toPlainText(), "only.txt same line");

    dialog.show();
    ASSERT_TRUE(dialog.isVisible());
    dialog.ui.pushButton->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST(VersionTipsWndTest, FormTextsAndSize)
{
    VersionTipsWnd dialog;
    EXPECT_EQ(dialog.objectName(), "VersionTipsWnd");
    EXPECT_EQ(dialog.size(), QSize(540, 320));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.windowTitle(), "Message");
    EXPECT_EQ(dialog.ui.title->text(), "");
    EXPECT_EQ(dialog.ui.contentTxt->toPlainText(), "");
    EXPECT_TRUE(dialog.ui.contentTxt->isReadOnly());
    // The plain text is empty, so the font name can only come from the document's styling.
    EXPECT_TRUE(dialog.ui.contentTxt->toHtml().contains("SimSun"));
    EXPECT_EQ(dialog.ui.skip_btn->text(), "Skip");
    EXPECT_EQ(dialog.ui.ok_btn->text(), "Update");
    EXPECT_EQ(dialog.ui.skip_btn->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(dialog.ui.verticalLayoutWidget->geometry(), QRect(0, 0, 540, 320));
    // spacer, skip, spacer, ok, spacer
    ASSERT_EQ(dialog.ui.horizontalLayout->count(), 5);
    EXPECT_EQ(dialog.ui.horizontalLayout->itemAt(1)->widget(), dialog.ui.skip_btn);
    EXPECT_EQ(dialog.ui.horizontalLayout->itemAt(3)->widget(), dialog.ui.ok_btn);
    // The even places hold the gaps. spacerItem() gives null for a widget or a layout, hence the
    // assertion before the pointer is used.
    for (int i : {0, 2, 4}) {
        QSpacerItem* gap = dialog.ui.horizontalLayout->itemAt(i)->spacerItem();
        ASSERT_NE(gap, nullptr);
        // Three gaps of 100 take 300 of the 540 pixels, which leaves at most 240 for the two
        // buttons.
        EXPECT_EQ(gap->sizeHint(), QSize(100, 20));
        EXPECT_EQ(gap->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
    const QStringList names = objectNames(dialog);
    for (const char* name :
         {"verticalLayoutWidget", "verticalLayout", "title", "contentTxt", "horizontalLayout", "skip_btn", "ok_btn"})
        EXPECT_TRUE(names.contains(name)) << name;
    const QMetaObject* meta = dialog.metaObject();
    EXPECT_STREQ(meta->className(), "VersionTipsWnd");
    // methodCount() includes inherited methods and methodOffset() is the index of the first own
    // one, so the difference counts what this class declares itself. A further signal, slot or
    // invokable method fails here, and swapping the two declarations fails the name checks below.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 2);
    EXPECT_EQ(meta->method(meta->methodOffset()).name(), "onSkip");
    EXPECT_EQ(meta->method(meta->methodOffset() + 1).name(), "onOk");
}

TEST(VersionTipsWndTest, OkClosesBeforeItsCallbackSkipDoesNotClose)
{
    VersionTipsWnd dialog;
    std::vector<std::string> calls;
    // Each callback reads the dialog's visibility at the moment it is called, so the recorded text
    // tells whether closing came before or after it.
    dialog.okCallback = [&] { calls.push_back(dialog.isVisible() ? "ok while visible" : "ok after close"); };
    dialog.skipCallback = [&] { calls.push_back(dialog.isVisible() ? "skip while visible" : "skip after close"); };

    dialog.show();
    dialog.ui.skip_btn->click();
    EXPECT_TRUE(dialog.isVisible());
    dialog.ui.ok_btn->click();
    EXPECT_FALSE(dialog.isVisible());
    // Comparing the whole list also proves that each callback ran exactly once and in click order.
    EXPECT_EQ(calls, (std::vector<std::string>{"skip while visible", "ok after close"}));
}

// Both callbacks stay unset, so the click handlers must cope with an empty one.
TEST(VersionTipsWndTest, WithoutCallbacksOkOnlyClosesAndSkipDoesNothing)
{
    VersionTipsWnd dialog;
    dialog.show();
    dialog.ui.skip_btn->click();
    EXPECT_TRUE(dialog.isVisible());
    dialog.ui.ok_btn->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST(VersionTipsWndTest, EscapeClosesWithoutCallbacks)
{
    VersionTipsWnd dialog;
    // One counter serves both callbacks, so zero proves that neither ran: Escape hides the dialog
    // without passing through either button's handler.
    int calls = 0;
    dialog.okCallback = [&] { ++calls; };
    dialog.skipCallback = [&] { ++calls; };
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(calls, 0);
}

} // namespace
