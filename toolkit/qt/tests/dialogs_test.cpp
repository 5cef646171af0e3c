// The open dialog as a user drives it (a full path typed into its name field,
// then Return), and the message boxes' captions, icons and buttons.
#include "toolkit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Runs check(modal) on the modal dialog once it is up, from the event loop
// that the dialog's own exec() runs.
void WhenModal(std::function<void(QWidget*)> check)
{
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [check, poll] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            QTimer::singleShot(10, *poll);
            return;
        }
        check(modal);
        *poll = nullptr;  // break the cycle
    };
    QTimer::singleShot(10, *poll);
}

TEST(OpenDialog, TypedFullPathAndReturnChooseTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("My Song.MP3");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    TOpenDialog dialog(nullptr);
    dialog.Title = "Select a file to play";
    dialog.Filter = "Playable files|*.mp3;*.wav|All files (*.*)|*.*";
    WhenModal([&](QWidget* modal) {
        EXPECT_EQ(modal->windowTitle(), "Select a file to play");
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fileDialog, nullptr);
        EXPECT_TRUE(fileDialog->testOption(QFileDialog::DontUseNativeDialog));
        auto* edit = modal->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        // As under a window manager: the dialog is active and its name field has
        // the focus (otherwise Qt writes the view's selection into the field).
        EXPECT_TRUE(QTest::qWaitForWindowActive(modal));
        EXPECT_TRUE(edit->hasFocus());
        QTest::keyClicks(edit, path);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, QFile::encodeName(path).toStdString());
}

TEST(OpenDialog, CancelLeavesTheNameAlone)
{
    TOpenDialog dialog(nullptr);
    dialog.Filter = "All files (*.*)|*.*";
    WhenModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_TRUE(dialog.FileName.empty());
}

TEST(MessageBoxes, CaptionIconAndOkButton)
{
    struct Seen {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QWidget* parent = nullptr;
    } seen;
    auto record = [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->parentWidget()};
        box->button(QMessageBox::Ok)->click();
    };

    WhenModal(record);
    EXPECT_EQ(MessageBoxA(nullptr, "An incorrect version was loaded", nullptr, MB_ICONERROR), 1);
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.text, "An incorrect version was loaded");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(seen.parent, nullptr);

    WhenModal(record);
    MessageBoxA(nullptr, "plain", "Own caption", MB_OK);
    EXPECT_EQ(seen.title, "Own caption");
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);

    WhenModal(record);
    ShowMessage("Can't play file");
    EXPECT_EQ(seen.text, "Can't play file");
    EXPECT_EQ(seen.title, QCoreApplication::applicationName());
    EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

}  // namespace
