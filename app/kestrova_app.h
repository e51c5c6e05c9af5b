// The application object: owns the main window and everything the user has chosen in it,
// and carries every action the window offers.
#pragma once

#include "batch/batch.h"

#include <QLabel>
#include <QMainWindow>
#include <QProperty>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <vector>

class KestrovaApp {
public:
    KestrovaApp();  // builds the main window; main() shows it
    ~KestrovaApp();
    KestrovaApp(const KestrovaApp&) = delete;
    KestrovaApp& operator=(const KestrovaApp&) = delete;

    // Where each member is defined:
    // - the constructor, the destructor and setup_ui (the form): main_window.cpp;
    // - setup_menu (the menu bar): help_menu.cpp;
    // - select_files and select_output (the choosers): file_choosers.cpp;
    // - do_resize (the batch and its report): resize_action.cpp;
    // - show_about (the About window): about_window.cpp;
    // - get_max_dimension (the size rule): size_presets.cpp.
    void setup_menu();
    void setup_ui();

    // Actions of the window's buttons and menu.
    void select_files();
    void select_output();
    void do_resize();
    void show_about();

    // The longest edge the next batch asks for, from size_var and custom_var.
    int get_max_dimension() const;

    std::unique_ptr<QMainWindow> root;
    QStringList selected_files;  // exactly as the file dialog or a drop gave them, in their order
    QLabel* file_label = nullptr;  // owned by root

    // What the user entered. The controls follow these values and write every edit into
    // them, so the rest of the program reads and sets only these, never the widgets.
    QProperty<QString> size_var;    // a preset name or "Custom"
    QProperty<QString> custom_var;  // the custom size as typed
    QProperty<QString> output_var;  // the output folder as typed, browsed or defaulted

    // What every batch starts from: the real conversion, one per core. Tests put a converter
    // of their own here; do_resize adds the progress and the stop of each batch.
    BatchSettings batch_settings;

private:
    // The selection as a whole from the dialog or a drop, with the label; file_choosers.cpp.
    void take_selection(const QStringList& files);
    void show_selection();  // file_label for selected_files; file_choosers.cpp

    // do_resize's run, resize_action.cpp: run_resize creates the output folder and runs the
    // batch into it under the wait cursor; run_batch_with_progress runs the batch with its
    // count shown, and returns false when the window was closed during it.
    struct ResizeRun;
    ResizeRun run_resize(const std::filesystem::path& folder);
    bool run_batch_with_progress(const std::filesystem::path& folder, std::vector<PhotoOutcome>& outcomes);

    // The view the form scrolls in, owned by root; a batch scrolls file_label into it.
    QScrollArea* form_view = nullptr;

    // Where the photo dialog opens next: the folder of the last photos chosen in this run,
    // the user's Pictures folder before any.
    QString photo_folder;

    // Keep the controls in step when the values above are set from code.
    std::vector<QPropertyNotifier> control_updates;
};
