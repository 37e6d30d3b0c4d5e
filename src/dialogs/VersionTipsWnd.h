#pragma once

#include "dialogs/VersionTipsWndForm.h"

#include <QDialog>
#include <functional>

// The modal prompt that offers a newer version: "Skip" or "Update". The answer is reported only
// through the two callbacks, which the caller assigns before each showing; the result code of
// exec() means nothing. "Update" closes the dialog and then runs okCallback; "Skip" runs
// skipCallback and leaves the dialog open unless the callback closes it. UI thread only.
class VersionTipsWnd : public QDialog
{
    Q_OBJECT

public:
    // Builds the form; the dialog is 540 x 320 pixels, fixed.
    explicit VersionTipsWnd(QWidget* parent = nullptr);
    ~VersionTipsWnd() override;

    std::function<void()> skipCallback; // may stay empty
    std::function<void()> okCallback;   // may stay empty
    VersionTipsWndForm ui;

private slots:
    void onSkip();
    void onOk();
};
