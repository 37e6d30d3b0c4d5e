// Every text of the window and of the three dialogs can be read whole, in English and in
// Chinese, with the fonts the set-up installs: no label, button, box or caption cuts its text.

#include "ConfigWndProbe.h"
#include "LauncherProbe.h"
#include "dialogs/MessageWnd.h"
#include "dialogs/VersionTipsWnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QTranslator>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;

namespace {

// The room a widget's text has, and whether the text needs more. Plain text only: the welcome
// page and the prompt's rich text scroll in their own boxes.
std::string cutText(QWidget* widget)
{
    widget->ensurePolished(); // a style sheet's font applies from here on
    const QFontMetrics metrics(widget->font());
    QString text;
    int room = 0;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        text = label->text();
        if (text.isEmpty() || label->textFormat() == Qt::RichText || Qt::mightBeRichText(text))
            return {};
        const QRect box = label->contentsRect();
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(box.width());
            return needed > box.height()
                       ? "needs " + std::to_string(needed) + " px of height, has " + std::to_string(box.height())
                       : std::string();
        }
        room = box.width();
    } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        text = box->text();
        room = box->width() - (box->sizeHint().width() - metrics.horizontalAdvance(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        text = button->text();
        // A skinned button draws its text centred over the whole image; a plain one keeps a margin.
        room = button->styleSheet().isEmpty() ? button->width() - 8 : button->width();
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        text = group->title();
        room = group->width() - 16;
    } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
        // A list's size hint is what its widest item needs.
        const int needed = list->sizeHint().width();
        return needed > list->width()
                   ? "the widest item needs " + std::to_string(needed) + " px, has " + std::to_string(list->width())
                   : std::string();
    } else {
        return {};
    }
    const int needed = metrics.horizontalAdvance(text);
    return needed > room ? "needs " + std::to_string(needed) + " px, has " + std::to_string(room) : std::string();
}

void expectNothingCut(QWidget& root, const std::string& where)
{
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root))
            continue;
        const std::string problem = cutText(widget);
        EXPECT_TRUE(problem.empty()) << where << ": " << widget->metaObject()->className() << " \""
                                     << widget->property("text").toString().toStdString() << "\" "
                                     << widget->objectName().toStdString() << ": " << problem;
    }
}

class TextFit : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        LauncherTest::InstallDir::instance().reset();
        ASSERT_TRUE(translator.load(QString::fromLatin1(GetParam())));
        QCoreApplication::installTranslator(&translator);
    }
    void TearDown() override { QCoreApplication::removeTranslator(&translator); }
    QTranslator translator;
};

TEST_P(TextFit, Window)
{
    Orvane::Launcher window(LauncherTest::unreachableUrls());
    Orvane::LauncherProbe probe(window);
    probe.stopTimer();
    window.show();
    for (int state = AssetsManager::UNCHECKED; state <= AssetsManager::UPDATE_FAILED; ++state) {
        probe.state(static_cast<AssetsManager::State>(state));
        expectNothingCut(window, "state " + std::to_string(state));
    }
}

TEST_P(TextFit, Dialogs)
{
    MessageWnd message;
    message.setMessage("docs/manual.txt<br/>data/terrain.dat");
    message.show();
    expectNothingCut(message, "file-override dialog");

    VersionTipsWnd tips;
    tips.ui.title->setText(
        QCoreApplication::translate("Orvane::Launcher", "A new version v%1 is available to download.").arg("10.20.30"));
    tips.show();
    expectNothingCut(tips, "new-version prompt");

    Orvane::ConfigWnd settings(nullptr, [] {
        return std::vector<Platform::DisplayMode>{{2560, 1440, 32, 60}, {1920, 1080, 32, 60}, {1280, 720, 32, 60}};
    });
    settings.show();
    expectNothingCut(settings, "settings dialog");
    // Each description as the focus shows it.
    Orvane::ConfigWndProbe probe(settings);
    for (QWidget* input : probe.inputs()) {
        QApplication::setActiveWindow(&settings);
        input->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        expectNothingCut(settings, "description of " + std::string(input->metaObject()->className()));
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogs, TextFit, ::testing::Values(":/launcher_en.qm", ":/launcher_zh.qm"));

} // namespace
