#pragma once

#include "dialogs/MessageWndForm.h"

#include <QDialog>
#include <string>

// The modal dialog that lists the files an update failed to replace, above two possible reasons
// and a button that closes it. The caller sets the list with setMessage and shows it with exec();
// the result code carries no meaning. UI thread only.
class MessageWnd : public QDialog
{
    Q_OBJECT

public:
    // Builds the form; the dialog is 650 x 320 pixels, fixed.
    explicit MessageWnd(QWidget* parent = nullptr);
    ~MessageWnd() override;

    // Replaces the list: `message` is UTF-8 rich text, its lines separated by "<br/>".
    void setMessage(const std::string& message);

    MessageWndForm ui;
};
