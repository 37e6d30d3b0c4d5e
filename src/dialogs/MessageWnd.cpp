/*
 * Puts the form into a fixed-size dialog and shows the caller's text in it.
 */
#include "dialogs/MessageWnd.h"

#include <QTextEdit>

MessageWnd::MessageWnd(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    setFixedSize(650, 320);
}

MessageWnd::~MessageWnd() = default;

void MessageWnd::setMessage(const std::string& message)
{
    // Parsed as HTML, so a literal & or < must arrive escaped.
    ui.textEdit->setHtml(QString::fromStdString(message));
}
