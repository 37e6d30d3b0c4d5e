#pragma once

#include <QObject>

class QTextEdit;
class QWidget;

namespace Orvane {

// Makes the links of a read-only QTextEdit (the new-version prompt's text box, which shows the
// server's release notes) work as the welcome page's do: a click on an http or https link opens
// it in the system's web browser, any other link does nothing, and the pointer shows a hand over
// a link. The opener is a child of the text box and lives as long as it. UI thread only.
class WebLinkOpener : public QObject
{
    Q_OBJECT

public:
    // Watches `view`'s viewport from now on.
    static void attach(QTextEdit* view);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WebLinkOpener(QTextEdit* view);
    QTextEdit* view;
    QWidget* viewport; // the text box's, which lives as long as it
};

} // namespace Orvane
