// The main window: construction, the form and its bindings, and the two choosers.
#include "app/action_guard.h"
#include "app/kestrova_app.h"
#include "app/size_presets.h"
#include "app/ui_font.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <string_view>
#include <utility>

namespace {

QString text_of(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Name filters of the photo dialog, the first one in force. The dialogs of Windows and macOS,
// and Qt's own, match patterns whatever the letter case; the GTK and portal dialogs of other
// desktops compare exactly, so there every pattern also comes in capitals (phones name their
// photos IMG_0001.HEIC), and "All files" is "*", since "*.*" would hide names without a dot.
QString photo_filters()
{
    const std::pair<QString, QStringList> filters[] = {
        {QStringLiteral("Images"), {"*.jpg", "*.jpeg", "*.png", "*.heic"}},
        {QStringLiteral("JPEG"), {"*.jpg", "*.jpeg"}},
        {QStringLiteral("PNG"), {"*.png"}},
        {QStringLiteral("HEIC"), {"*.heic"}},
    };
    QStringList entries;
    for (const auto& [name, patterns] : filters) {
        QStringList shown = patterns;
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
        for (const QString& pattern : patterns) shown << pattern.toUpper();
#endif
        entries << name + " (" + shown.join(' ') + ')';
    }
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    entries << QStringLiteral("All files (*.*)");
#else
    entries << QStringLiteral("All files (*)");
#endif
    return entries.join(QStringLiteral(";;"));
}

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

void show_status(QLabel* label, const QString& text, bool greyed)
{
    label->setText(text);
    QPalette palette;  // an empty palette: every colour inherited, the default text colour
    if (greyed) palette.setColor(QPalette::WindowText, QColor(QStringLiteral("gray")));
    label->setPalette(palette);
}

}  // namespace

KestrovaApp::KestrovaApp()
    : root(std::make_unique<QMainWindow>())
{
    root->setWindowTitle(QStringLiteral("Kestrova"));
    selected_files.clear();
    setup_menu();
    setup_ui();
    root->resize(480, 320);
}

KestrovaApp::~KestrovaApp()
{
    // The window goes first, so no control outlives the values it writes to.
    root.reset();
}

int KestrovaApp::get_max_dimension() const
{
    return max_dimension_for(size_var.value(), custom_var.value());
}

void KestrovaApp::setup_ui()
{
    size_var = text_of(INITIAL_SIZE_CHOICE);
    custom_var = text_of(INITIAL_CUSTOM_SIZE);
    output_var = QString();

    // The form keeps its natural height however small the window is: it sits in a view that
    // clips it at the bottom (and scrolls it when Tab moves to a hidden control) instead of
    // squeezing the rows or forcing the window to grow past its 480 x 320.
    auto* view = new QScrollArea;
    view->setFrameShape(QFrame::NoFrame);
    view->setFocusPolicy(Qt::NoFocus);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setWidgetResizable(true);
    root->setCentralWidget(view);

    // Every control is a direct child of the frame, so each label's buddy is its field's
    // sibling (that is where screen readers look for a field's name), and creation order is
    // reading order, which is the Tab order.
    auto* frame = new QWidget;
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    auto* heading = new QLabel(QStringLiteral("Resize iPhone photos for web"));
    heading->setFont(ui_font(14, QFont::Bold));
    column->addWidget(heading, 0, Qt::AlignHCenter);
    column->addSpacing(10 + 5);

    auto* select_row = new QHBoxLayout;
    select_row->setSpacing(0);
    auto* select_button = new QPushButton(QStringLiteral("Select Photos..."));
    QObject::connect(select_button, &QPushButton::clicked, select_button,
                     guarded([this] { select_files(); }));
    select_row->addWidget(select_button);
    select_row->addSpacing(8);
    file_label = new QLabel;
    show_status(file_label, QStringLiteral("No files selected"), true);
    select_row->addWidget(file_label);
    select_row->addStretch();
    column->addLayout(select_row);
    column->addSpacing(5 + 15);

    column->addWidget(new QLabel(QStringLiteral("Target size (longest edge):")), 0, Qt::AlignLeft);
    column->addSpacing(2 + 2);

    auto* size_group = new QButtonGroup(frame);
    std::vector<std::pair<QRadioButton*, QString>> choices;
    auto add_choice = [&](const QString& text, const QString& value) {
        auto* radio = new QRadioButton(text);
        size_group->addButton(radio);
        QObject::connect(radio, &QRadioButton::toggled, radio, [this, value](bool on) {
            if (on) size_var = value;
        });
        column->addWidget(radio, 0, Qt::AlignLeft);
        choices.emplace_back(radio, value);
    };
    for (const auto& [name, pixels] : WEB_PRESETS)
        add_choice(QStringLiteral("%1 (%2px)").arg(text_of(name)).arg(pixels), text_of(name));
    add_choice(QStringLiteral("Custom (see below)"), text_of(CUSTOM_SIZE_CHOICE));
    auto show_size_choice = [this, size_group, choices] {
        QRadioButton* chosen = nullptr;
        for (const auto& [radio, value] : choices)
            if (value == size_var.value()) chosen = radio;
        if (chosen) {
            chosen->setChecked(true);
        } else {
            // A choice that no button stands for leaves all of them off.
            size_group->setExclusive(false);
            for (const auto& choice : choices) choice.first->setChecked(false);
            size_group->setExclusive(true);
        }
        // Tab enters the group at the chosen button, as desktops do; the arrow keys move
        // within it, and a click still focuses any of them.
        for (const auto& choice : choices) {
            const bool tab_stop = chosen ? choice.first == chosen : choice == choices.front();
            choice.first->setFocusPolicy(tab_stop ? Qt::StrongFocus : Qt::ClickFocus);
        }
    };
    show_size_choice();
    control_updates.push_back(size_var.addNotifier(show_size_choice));
    column->addSpacing(2 + 5);

    auto* custom_row = new QHBoxLayout;
    custom_row->setSpacing(0);
    auto* custom_label = new QLabel(QStringLiteral("Custom:"));
    auto* custom_edit = new QLineEdit;
    custom_edit->setFixedWidth(width_in_chars(custom_edit, 6));
    custom_label->setBuddy(custom_edit);
    bind_text(custom_edit, custom_var, control_updates);
    custom_row->addWidget(custom_label);
    custom_row->addSpacing(5);
    custom_row->addWidget(custom_edit);
    custom_row->addSpacing(2);
    custom_row->addWidget(new QLabel(QStringLiteral("px")));
    custom_row->addStretch();
    column->addLayout(custom_row);
    column->addSpacing(5 + 15);

    auto* output_label = new QLabel(QStringLiteral("Output folder:"));
    column->addWidget(output_label, 0, Qt::AlignLeft);
    column->addSpacing(2 + 2);

    // The folder field is asked to be 50 characters wide, but it always fills the width that
    // the window leaves beside "Browse...", so that width decides; it is the one control that
    // widens with the window.
    auto* output_row = new QHBoxLayout;
    output_row->setSpacing(0);
    auto* output_edit = new QLineEdit;
    output_label->setBuddy(output_edit);
    bind_text(output_edit, output_var, control_updates);
    auto* browse_button = new QPushButton(QStringLiteral("Browse..."));
    QObject::connect(browse_button, &QPushButton::clicked, browse_button,
                     guarded([this] { select_output(); }));
    output_row->addWidget(output_edit, 1);
    output_row->addSpacing(5);
    output_row->addWidget(browse_button);
    column->addLayout(output_row);
    column->addSpacing(2 + 20);

    auto* resize_button = new QPushButton(QStringLiteral("Resize Photos"));
    QObject::connect(resize_button, &QPushButton::clicked, resize_button,
                     guarded([this] { do_resize(); }));
    column->addWidget(resize_button, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    column->addStretch();

    view->setWidget(frame);
}

void KestrovaApp::select_files()
{
    selected_files = QFileDialog::getOpenFileNames(root.get(), QStringLiteral("Select iPhone photos"),
                                                   QString(), photo_filters());
    if (selected_files.isEmpty())
        show_status(file_label, QStringLiteral("No files selected"), true);
    else
        show_status(file_label, QStringLiteral("%1 file(s) selected").arg(selected_files.size()), false);
}

void KestrovaApp::select_output()
{
    // Start in the folder the field names, when there is one; anything else would only
    // prefill the chooser with a name it cannot accept.
    const QString typed = output_var.value().trimmed();
    const QString folder = QFileDialog::getExistingDirectory(
        root.get(), QStringLiteral("Choose output folder"), QFileInfo(typed).isDir() ? typed : QString());
    if (!folder.isEmpty()) output_var = folder;
}
