// The baselines for the program's start: one plain window of the same toolkit
// (Qt 6 Widgets), shown as soon as the application object exists, or with
// --dialog the toolkit's own file dialog, asked for as the program asks for
// its prompt (one existing file, two filters). The first is what any program
// of this toolkit pays before its first window; the second what a file prompt
// of this toolkit costs by itself. The player benchmark sets the time to the
// program's prompt beside each. Both windows are named "Bare window".
#include <QApplication>
#include <QFileDialog>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString title = QStringLiteral("Bare window");
    if (argc > 1 && std::strcmp(argv[1], "--dialog") == 0) {
        QFileDialog dialog(nullptr, title);
        dialog.setOption(QFileDialog::HideNameFilterDetails, true);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilters({QStringLiteral("Playable files (*.mp3 *.ogg *.wav)"), QStringLiteral("All files (*)")});
        return dialog.exec() == QDialog::Accepted ? 0 : 1;
    }
    QWidget window;
    window.setWindowTitle(title);
    window.resize(600, 201);
    window.show();
    return QApplication::exec();
}
