#pragma once
// Dialogs for tests: records every box, answers the open-file dialog from a script, and can keep a box
// or the open-file dialog "open" by running the event loop while it is shown, as a real modal one would:
// replies, timer ticks and a stream go on under it.

#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/Dialogs.h"

namespace testsupport {

class FakeDialogs : public Dialogs {
public:
    enum class Kind { Message, Error };
    struct Box {
        Kind kind;
        QString caption;
        QString text;
    };

    std::vector<Box> boxes;
    // Answers for the open-file dialog, one per opening, taken when it closes; nothing left means the
    // user cancels.
    std::deque<std::optional<QString>> files;
    int fileDialogsOpened = 0;
    // Runs while a box is open; the box closes when it returns.
    std::function<void(const Box&)> whileOpen;
    // Runs while the open-file dialog is open; it closes, with the next answer of `files`, on return.
    std::function<void()> whileFileDialogOpen;

    std::optional<QString> OpenFile(QWidget*) override {
        ++fileDialogsOpened;
        if (whileFileDialogOpen) whileFileDialogOpen();
        if (files.empty()) return std::nullopt;
        // The path is moved out by value: copying the optional itself trips GCC 12's maybe-uninitialized.
        const bool chosen = files.front().has_value();
        QString path = chosen ? std::move(*files.front()) : QString();
        files.pop_front();
        if (!chosen) return std::nullopt;
        return path;
    }
    void Message(QWidget*, const QString& caption, const QString& text) override {
        Show({Kind::Message, caption, text});
    }
    void Error(QWidget*, const QString& text) override {
        Show({Kind::Error, QStringLiteral("Varnel Utility"), text});
    }

    std::vector<QString> Texts(Kind kind) const {
        std::vector<QString> texts;
        for (const Box& box : boxes)
            if (box.kind == kind) texts.push_back(box.text);
        return texts;
    }

private:
    void Show(Box box) {
        boxes.push_back(box);
        if (whileOpen) whileOpen(box);
    }
};

}  // namespace testsupport
