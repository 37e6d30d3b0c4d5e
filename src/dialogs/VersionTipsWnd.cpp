#include "dialogs/VersionTipsWnd.h"

#include <QPushButton>

VersionTipsWnd::VersionTipsWnd(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    setFixedSize(540, 320);
    // After the form's own connection of ok_btn to close(): a click closes first, then reports.
    connect(ui.skip_btn, &QPushButton::clicked, this, &VersionTipsWnd::onSkip);
    connect(ui.ok_btn, &QPushButton::clicked, this, &VersionTipsWnd::onOk);
}

VersionTipsWnd::~VersionTipsWnd() = default;

void VersionTipsWnd::onSkip()
{
    if (skipCallback)
        skipCallback();
}

void VersionTipsWnd::onOk()
{
    if (okCallback)
        okCallback();
}
