// The baseline for the program's start: one plain window of the same toolkit
// (Qt 6 Widgets), shown as soon as the application object exists. The time it
// takes to appear is what any program of this toolkit pays before its first
// window; the player benchmark sets the time to the program's file prompt
// beside it.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.resize(600, 201);
    window.show();
    return QApplication::exec();
}
