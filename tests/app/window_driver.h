// Test helpers that use the main window as a person or a screen reader would: find controls by
// their visible text or accessible name, answer the modal boxes and dialogs an action opens.
#pragma once

#include "app/kestrova_app.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <sstream>
#include <vector>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

// The words a control's text shows: without the '&' that marks its Alt mnemonic.
inline QString shown_words(const QString& text) { return QString(text).remove(QLatin1Char('&')); }

// The button that shows `text`.
QAbstractButton* button_with_text(QWidget* window, const QString& text);

// The line edit whose accessible name (taken from its label) is `name`.
QLineEdit* field_named(QWidget* window, const QString& name);

QString accessible_name(QWidget* widget);

struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    bool wait_cursor_shown;  // whether the busy cursor was still up while the box showed
    friend bool operator==(const SeenBox&, const SeenBox&) = default;
};
std::ostream& operator<<(std::ostream& out, const SeenBox& box);

// What a file manager's drop does to the window: a drag enters, then drops. Returns whether
// the window took the drop.
bool drop_onto(QWidget* window, const QList<QUrl>& urls);

// Runs `action` and presses OK on every message box it shows, in order.
std::vector<SeenBox> boxes_shown_by(const std::function<void()>& action);

// Runs `action`, polling for a visible modal window while it runs its nested event loops: each
// one found goes to `answer`, which closes it, so that the next poll sees the next window.
void answer_modals(const std::function<void()>& action, const std::function<void(QWidget*)>& answer);

// Runs `action` and hands the first modal window it opens to `answer`, which must close it.
void answer_modal(const std::function<void()>& action, const std::function<void(QWidget*)>& answer);

// What a user does in Qt's own file dialog: go to `folder`, type the names, press the button.
void choose_files(QWidget* dialog, const QString& folder, const QStringList& names);
void choose_folder(QWidget* dialog, const QString& folder);
void cancel_dialog(QWidget* dialog);

// Collects what is written to std::cerr while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const { return captured.str(); }

private:
    std::ostringstream captured;
    std::streambuf* original;
};
