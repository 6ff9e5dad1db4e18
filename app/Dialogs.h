#pragma once
// The window's modal boxes and its open-file dialog. Tests replace them with a scripted fake.

#include <QString>

#include <optional>

class QWidget;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen path, or nothing when the user cancelled. A typed name of a file that does not exist is
    // accepted; opened again, the dialog offers the path chosen last.
    virtual std::optional<QString> OpenFile(QWidget* parent) = 0;
    // A modal box with an OK button and no icon.
    virtual void Message(QWidget* parent, const QString& caption, const QString& text) = 0;
    // The error box: error icon, OK button, titled with the application's name.
    virtual void Error(QWidget* parent, const QString& text) = 0;
};

// Qt's own dialogs.
class QtDialogs : public Dialogs {
public:
    std::optional<QString> OpenFile(QWidget* parent) override;
    void Message(QWidget* parent, const QString& caption, const QString& text) override;
    void Error(QWidget* parent, const QString& text) override;

private:
    QString lastPath_;
};
