// The open dialog, message boxes and window functions.
#include "filter.h"
#include "toolkit_p.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

TOpenDialog::TOpenDialog(TComponent* Owner) : TComponent(Owner) {}

TOpenDialog::~TOpenDialog() = default;

bool TOpenDialog::Execute() {
    QFileDialog dialog(nullptr, QString::fromStdString(Title));
    // The desktop's own dialog where it offers one through Qt's platform theme
    // (the file-chooser portal, GTK's dialog on GNOME-like desktops, KDE's),
    // with the user's recent files and bookmarks, and the only way out of a
    // sandbox; Qt's own dialog where none is offered (a bare X server). In
    // Qt's and in GTK's, a full path typed and Return open that file.
    //
    // Qt's own shows the descriptions exactly as given, without the pattern
    // lists; the others take the descriptions from the name filters (filter.h).
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    QStringList nameFilters;
    for (const toolkit::FilterChoice& choice : toolkit::ParseFilter(Filter))
        nameFilters << QString::fromStdString(toolkit::QtNameFilter(choice));
    if (!nameFilters.isEmpty())
        dialog.setNameFilters(nameFilters);
    if (!FileName.empty()) {
        const QString previous = QFile::decodeName(FileName.c_str());
        dialog.selectFile(previous);
    }
    // The prompt comes before the main window: ask for the keyboard, so that
    // what the user types lands in the name field at once. (A desktop's
    // dialog is a window of its own, which its toolkit brings forward.)
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.raise();
        dialog.activateWindow();
    });
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return false;
    FileName = QFile::encodeName(files.first()).toStdString();
    return true;
}

void ShowMessage(const std::string& Message) {
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), QString::fromStdString(Message),
                    QMessageBox::Ok);
    box.exec();
}

int MessageBoxA(HWND Owner, const char* Text, const char* Caption, unsigned Type) {
    const QString caption = Caption != nullptr ? QString::fromLocal8Bit(Caption) : QStringLiteral("Error");
    const QString text = Text != nullptr ? QString::fromLocal8Bit(Text) : QString();
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (Type & 0xF0) {
        case 0x10:
            icon = QMessageBox::Critical;
            break;
        case 0x20:
            icon = QMessageBox::Question;
            break;
        case 0x30:
            icon = QMessageBox::Warning;
            break;
        case 0x40:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, Owner);
    box.exec();
    return 1;  // IDOK: the only button
}

bool BringWindowToTop(HWND Window) {
    if (Window == nullptr)
        return false;
    Window->raise();
    return true;
}

bool SetForegroundWindow(HWND Window) {
    if (Window == nullptr)
        return false;
    Window->activateWindow();
    return true;
}
