// The main window: construction, and the form that setup_ui builds row by row, with its
// controls bound to the values the rest of the program reads.
#include "app/action_guard.h"
#include "app/kestrova_app.h"
#include "app/photo_drops.h"
#include "app/qt_text.h"
#include "app/size_presets.h"
#include "app/ui_font.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace {

// The form's margin, and the space between its rows: each is what the row above leaves below
// itself plus what the row below asks above itself.
constexpr int FORM_MARGIN = 20;
constexpr int HEADING_TO_PHOTOS = 10 + 5;
constexpr int PHOTOS_TO_SIZE_LABEL = 5 + 15;
constexpr int SIZE_LABEL_TO_CHOICES = 2 + 2;
constexpr int CHOICES_TO_CUSTOM = 2 + 5;
constexpr int CUSTOM_TO_FOLDER_LABEL = 5 + 15;
constexpr int FOLDER_LABEL_TO_FOLDER = 2 + 2;
constexpr int FOLDER_TO_RESIZE = 2 + 20;
constexpr int BELOW_RESIZE = 20;

// Width of a line edit that shows `chars` digits of its font, frame and inner margins included.
int width_in_chars(const QLineEdit* edit, int chars)
{
    constexpr int text_margin = 2;  // QLineEdit's own gap between frame and text, each side
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    const QFontMetrics metrics(edit->font());
    const QSize text(metrics.horizontalAdvance(QLatin1Char('0')) * chars + 2 * text_margin,
                     metrics.height());
    return edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, edit).width();
}

// Two-way binding of a line edit to a text value: edits go into the value, and setting the
// value from code shows in the field. Equal texts stop the round trip.
void bind_text(QLineEdit* edit, QProperty<QString>& value, std::vector<QPropertyNotifier>& updates)
{
    edit->setText(value.value());
    QObject::connect(edit, &QLineEdit::textChanged, edit,
                     [&value](const QString& text) { value = text; });
    updates.push_back(value.addNotifier([edit, &value] {
        if (edit->text() != value.value()) edit->setText(value.value());
    }));
}

QHBoxLayout* new_row()
{
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    return row;
}

// Enter (or the keypad's) presses the focused button, as Space does and as Windows users expect:
// outside a dialog Qt's buttons take only Space. A held key presses it once.
class EnterPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
            if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
                if (!key->isAutoRepeat()) static_cast<QAbstractButton*>(watched)->click();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// `text` marks the button's Alt mnemonic with '&'; the words shown and the name screen
// readers announce are the same without it.
template <typename Action>
QPushButton* new_button(const QString& text, Action action)
{
    auto* button = new QPushButton(text);
    button->setAccessibleName(QString(text).remove(QLatin1Char('&')));
    button->installEventFilter(new EnterPresses(button));
    QObject::connect(button, &QPushButton::clicked, button, guarded(std::move(action)));
    return button;
}

// Alt with a key is for mnemonics; in a field, one that names nothing must not leave its letter
// behind, as Qt's fields otherwise do. Ctrl+Alt is how Windows reports AltGr, which types
// characters, and macOS types characters with Option (Alt), so those are left alone.
class NoAltTyping : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
#if !defined(Q_OS_MACOS)
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->modifiers() & Qt::AltModifier) && !(key->modifiers() & Qt::ControlModifier) &&
                !key->text().isEmpty())
                return true;
        }
#endif
        return QObject::eventFilter(watched, event);
    }
};

// A field of the form: Enter in it runs a batch, as "Resize Photos" does; Alt keys type nothing
// into it; and photos dropped on it go to the window rather than into its text.
QLineEdit* new_field(KestrovaApp& app)
{
    auto* field = new QLineEdit;
    field->setAcceptDrops(false);
    field->installEventFilter(new NoAltTyping(field));
    QObject::connect(field, &QLineEdit::returnPressed, field, guarded([&app] { app.do_resize(); }));
    return field;
}

void add_heading(QVBoxLayout* column)
{
    auto* heading = new QLabel(QStringLiteral("Resize iPhone photos for web"));
    heading->setFont(ui_font(14, QFont::Bold));
    column->addWidget(heading, 0, Qt::AlignHCenter);
}

// "Select Photos..." and the selection's status beside it.
QLabel* add_photos_row(QVBoxLayout* column, KestrovaApp& app)
{
    constexpr int button_to_status = 8;
    QHBoxLayout* row = new_row();
    row->addWidget(new_button(QStringLiteral("&Select Photos..."), [&app] { app.select_files(); }));
    row->addSpacing(button_to_status);
    auto* status = new QLabel;
    row->addWidget(status);
    row->addStretch();
    column->addLayout(row);
    return status;
}

// One radio button per preset, then "Custom", kept in step with size_var both ways.
void add_size_choices(QVBoxLayout* column, QWidget* frame, QProperty<QString>& size_var,
                      std::vector<QPropertyNotifier>& updates)
{
    auto* group = new QButtonGroup(frame);
    std::vector<std::pair<QRadioButton*, QString>> choices;
    auto add_choice = [&](const QString& text, const QString& value) {
        auto* radio = new QRadioButton(text);
        group->addButton(radio);
        QObject::connect(radio, &QRadioButton::toggled, radio, [&size_var, value](bool on) {
            if (on) size_var = value;
        });
        column->addWidget(radio, 0, Qt::AlignLeft);
        choices.emplace_back(radio, value);
    };
    for (const auto& [name, pixels] : WEB_PRESETS)
        add_choice(QStringLiteral("%1 (%2px)").arg(text_of(name)).arg(pixels), text_of(name));
    add_choice(QStringLiteral("Custom (see below)"), text_of(CUSTOM_SIZE_CHOICE));

    auto show_choice = [&size_var, group, choices] {
        QRadioButton* chosen = nullptr;
        for (const auto& [radio, value] : choices)
            if (value == size_var.value()) chosen = radio;
        if (chosen) {
            chosen->setChecked(true);
        } else {
            // A choice that no button stands for leaves all of them off.
            group->setExclusive(false);
            for (const auto& choice : choices) choice.first->setChecked(false);
            group->setExclusive(true);
        }
        // Tab enters the group at the chosen button, as desktops do; the arrow keys move
        // within it, and a click still focuses any of them.
        for (const auto& choice : choices) {
            const bool tab_stop = chosen ? choice.first == chosen : choice == choices.front();
            choice.first->setFocusPolicy(tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
        }
    };
    show_choice();
    updates.push_back(size_var.addNotifier(show_choice));
}

// "Custom:", a field six digits wide, "px".
void add_custom_row(QVBoxLayout* column, KestrovaApp& app, std::vector<QPropertyNotifier>& updates)
{
    constexpr int label_to_field = 5, field_to_unit = 2;
    QHBoxLayout* row = new_row();
    auto* label = new QLabel(QStringLiteral("Custom:"));
    QLineEdit* field = new_field(app);
    field->setFixedWidth(width_in_chars(field, 6));
    label->setBuddy(field);
    bind_text(field, app.custom_var, updates);
    row->addWidget(label);
    row->addSpacing(label_to_field);
    row->addWidget(field);
    row->addSpacing(field_to_unit);
    row->addWidget(new QLabel(QStringLiteral("px")));
    row->addStretch();
    column->addLayout(row);
}

// The folder field and "Browse...". The field is asked to be 50 characters wide, but it always
// fills the width that the window leaves beside the button, so that width decides; it is the
// one control that widens with the window.
void add_folder_row(QVBoxLayout* column, QLabel* label, KestrovaApp& app, std::vector<QPropertyNotifier>& updates)
{
    constexpr int field_to_button = 5;
    QHBoxLayout* row = new_row();
    QLineEdit* field = new_field(app);
    label->setBuddy(field);
    bind_text(field, app.output_var, updates);
    // Says what an empty field means; the field's text, which the batch reads, stays empty.
    field->setPlaceholderText(QStringLiteral("web_resized beside the first photo"));
    row->addWidget(field, 1);
    row->addSpacing(field_to_button);
    row->addWidget(new_button(QStringLiteral("&Browse..."), [&app] { app.select_output(); }));
    column->addLayout(row);
}

QLabel* add_label(QVBoxLayout* column, const QString& text)
{
    auto* label = new QLabel(text);
    column->addWidget(label, 0, Qt::AlignLeft);
    return label;
}

}  // namespace

KestrovaApp::KestrovaApp()
    : root(std::make_unique<QMainWindow>())
{
    root->setWindowTitle(QStringLiteral("Kestrova"));
    selected_files.clear();
    setup_menu();
    setup_ui();
    accept_photo_drops(root.get(), [this](const QStringList& files) { take_selection(files); });
    root->resize(480, 320);
}

KestrovaApp::~KestrovaApp()
{
    // The window goes first, so no control outlives the values it writes to.
    root.reset();
}

void KestrovaApp::setup_ui()
{
    size_var = text_of(INITIAL_SIZE_CHOICE);
    custom_var = text_of(INITIAL_CUSTOM_SIZE);
    output_var = QString();

    // The form keeps its natural height however small the window is: it sits in a view with a
    // scroll bar, shown only while the window is shorter than the form, instead of squeezing
    // the rows or forcing the window to grow past its 480 x 320.
    auto* view = form_view = new QScrollArea;
    view->setFrameShape(QFrame::NoFrame);
    view->setFocusPolicy(Qt::NoFocus);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setWidgetResizable(true);
    root->setCentralWidget(view);
    // A control that gets the focus out of view is scrolled into it, whether Tab, a mnemonic
    // or the arrow keys in the radio group moved the focus there.
    QObject::connect(qApp, &QApplication::focusChanged, view, [view](QWidget*, QWidget* now) {
        if (now && view->widget() && view->widget()->isAncestorOf(now)) view->ensureWidgetVisible(now);
    });

    // Every control is a direct child of the frame, so each label's buddy is its field's
    // sibling (that is where screen readers look for a field's name), and creation order is
    // reading order, which is the Tab order.
    auto* frame = new QWidget;
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(FORM_MARGIN, FORM_MARGIN, FORM_MARGIN, FORM_MARGIN);
    column->setSpacing(0);

    add_heading(column);
    column->addSpacing(HEADING_TO_PHOTOS);
    file_label = add_photos_row(column, *this);
    show_selection();
    column->addSpacing(PHOTOS_TO_SIZE_LABEL);
    add_label(column, QStringLiteral("Target size (longest edge):"));
    column->addSpacing(SIZE_LABEL_TO_CHOICES);
    add_size_choices(column, frame, size_var, control_updates);
    column->addSpacing(CHOICES_TO_CUSTOM);
    add_custom_row(column, *this, control_updates);
    column->addSpacing(CUSTOM_TO_FOLDER_LABEL);
    QLabel* folder_label = add_label(column, QStringLiteral("Output folder:"));
    column->addSpacing(FOLDER_LABEL_TO_FOLDER);
    add_folder_row(column, folder_label, *this, control_updates);
    column->addSpacing(FOLDER_TO_RESIZE);
    column->addWidget(new_button(QStringLiteral("&Resize Photos"), [this] { do_resize(); }), 0, Qt::AlignHCenter);
    column->addSpacing(BELOW_RESIZE);
    column->addStretch();

    view->setWidget(frame);
}
