// The open dialog as a user drives it (a full path typed into its name field,
// then Return), and the message boxes' captions, icons and buttons.
#include "toolkit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>

namespace {

// Runs check(modal) on the modal dialog once it is up, from the event loop
// that the dialog's own exec() runs.
void WhenModal(std::function<void(QWidget*)> check) {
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

TEST(OpenDialog, TypedFullPathAndReturnChooseTheFile) {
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
        // No desktop offers a dialog of its own here: Qt's own is shown.
        ASSERT_NE(qobject_cast<QFileDialog*>(modal), nullptr);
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

TEST(OpenDialog, CancelLeavesTheNameAlone) {
    TOpenDialog dialog(nullptr);
    dialog.Filter = "All files (*.*)|*.*";
    WhenModal([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_TRUE(dialog.FileName.empty());
}

// ---- The desktop's own dialog ------------------------------------------------
// GTK's file chooser, which Qt's GTK theme shows in place of Qt's own dialog
// (QT_QPA_PLATFORMTHEME=gtk3 on an X server: the test toolkit.DesktopDialog.Gtk
// runs this program so). The test reads the dialog through GTK's own
// functions, from the GTK library that the theme has loaded into the process.
class Gtk {
public:
    Gtk()
        : m_gtk(dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD)),
          m_glib(dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        if (m_gtk == nullptr || m_glib == nullptr)
            return;
        Resolve(m_gtk, listToplevels, "gtk_window_list_toplevels");
        Resolve(m_gtk, windowTitle, "gtk_window_get_title");
        Resolve(m_gtk, listFilters, "gtk_file_chooser_list_filters");
        Resolve(m_gtk, currentFilter, "gtk_file_chooser_get_filter");
        Resolve(m_gtk, chosenFile, "gtk_file_chooser_get_filename");
        Resolve(m_gtk, filterName, "gtk_file_filter_get_name");
        Resolve(m_gtk, filterAccepts, "gtk_file_filter_filter");
        Resolve(m_gtk, respond, "gtk_dialog_response");
        Resolve(m_glib, freeList, "g_list_free");
        Resolve(m_glib, freeSList, "g_slist_free");
        Resolve(m_glib, freeMemory, "g_free");
    }
    ~Gtk() {
        if (m_gtk != nullptr)
            dlclose(m_gtk);
        if (m_glib != nullptr)
            dlclose(m_glib);
    }
    Gtk(const Gtk&) = delete;
    Gtk& operator=(const Gtk&) = delete;

    bool Loaded() const { return m_complete && m_gtk != nullptr && m_glib != nullptr; }

    // The dialog with this title, if GTK shows one.
    void* Dialog(const std::string& title) const {
        void* found = nullptr;
        GList* windows = listToplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            const char* t = windowTitle(w->data);
            if (t != nullptr && title == t)
                found = w->data;
        }
        freeList(windows);
        return found;
    }

    struct Choice {
        std::string name;
        void* filter;
    };
    std::vector<Choice> Choices(void* dialog) const {
        std::vector<Choice> choices;
        GSList* filters = listFilters(dialog);
        for (GSList* f = filters; f != nullptr; f = f->next)
            choices.push_back({filterName(f->data) != nullptr ? filterName(f->data) : "", f->data});
        freeSList(filters);
        return choices;
    }
    void* CurrentFilter(void* dialog) const { return currentFilter(dialog); }

    // Whether GTK lists a file of this name under the filter.
    bool Lists(void* filter, const char* name) const {
        FilterInfo info{kDisplayName, nullptr, nullptr, name, nullptr};
        return filterAccepts(filter, &info) != 0;
    }

    std::string ChosenFile(void* dialog) const {
        char* name = chosenFile(dialog);
        std::string chosen = name != nullptr ? name : "";
        freeMemory(name);
        return chosen;
    }

    void Accept(void* dialog) const { respond(dialog, -5); }  // GTK_RESPONSE_OK

private:
    struct GList {
        void* data;
        GList *next, *prev;
    };
    struct GSList {
        void* data;
        GSList* next;
    };
    static constexpr int kDisplayName = 1 << 2;  // GTK_FILE_FILTER_DISPLAY_NAME
    struct FilterInfo {                          // GtkFileFilterInfo
        int contains;
        const char *filename, *uri, *displayName, *mimeType;
    };

    template <class F>
    void Resolve(void* library, F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(library, name));
        m_complete = m_complete && function != nullptr;
    }

    void* m_gtk;
    void* m_glib;
    bool m_complete = true;
    GList* (*listToplevels)() = nullptr;
    const char* (*windowTitle)(void*) = nullptr;
    GSList* (*listFilters)(void*) = nullptr;
    void* (*currentFilter)(void*) = nullptr;
    char* (*chosenFile)(void*) = nullptr;
    const char* (*filterName)(void*) = nullptr;
    int (*filterAccepts)(void*, const FilterInfo*) = nullptr;
    void (*respond)(void*, int) = nullptr;
    void (*freeList)(GList*) = nullptr;
    void (*freeSList)(GSList*) = nullptr;
    void (*freeMemory)(void*) = nullptr;
};

// GTK's dialog keeps the title, both choices, the first one current, and the
// remembered file; and it matches names case by case as given (a.MP3 is not
// *.mp3 to it), so the choices' patterns must fold case themselves.
TEST(DesktopDialog, GtkKeepsTitleChoicesCaseRuleAndRememberedFile) {
    if (qgetenv("QT_QPA_PLATFORMTHEME") != "gtk3")
        GTEST_SKIP() << "for Qt's GTK theme: run with QT_QPA_PLATFORMTHEME=gtk3 on an X server";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"SONG.MP3", "song.mp3", "Tune.Xm", "notes.txt", "README"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const std::string remembered = QFile::encodeName(dir.filePath("Tune.Xm")).toStdString();

    TOpenDialog dialog(nullptr);
    dialog.Title = "Select a file to play";
    dialog.Filter =
        "Playable files|*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.mo3;*.it;*.xm;*.s3m;*.mtm;*.mod;*.umx|"
        "All files (*.*)|*.*";
    dialog.FileName = remembered;

    Gtk gtk;
    struct Seen {
        bool shown = false;
        std::vector<std::string> names;
        bool firstIsCurrent = false;
        std::vector<std::vector<bool>> lists;  // per choice, per file below
        std::string chosen;
    } seen;
    const char* const files[] = {"SONG.MP3", "song.mp3", "Tune.Xm", "notes.txt", "README"};
    QElapsedTimer waited;
    waited.start();
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [&, poll] {
        void* shown = gtk.Loaded() ? gtk.Dialog(dialog.Title) : nullptr;
        QWidget* modal = QApplication::activeModalWidget();
        auto* ownName = modal != nullptr ? modal->findChild<QLineEdit*>("fileNameEdit") : nullptr;
        const bool qtsOwn = ownName != nullptr && ownName->isVisible();
        // GTK selects the remembered file once it has read its folder.
        if (!qtsOwn && waited.elapsed() < 60000 && (shown == nullptr || gtk.ChosenFile(shown) != remembered)) {
            QTimer::singleShot(20, *poll);
            return;
        }
        if (shown == nullptr) {  // Qt's own dialog, or none: end it
            if (modal != nullptr)
                QTest::keyClick(modal, Qt::Key_Escape);
            *poll = nullptr;
            return;
        }
        seen.shown = true;
        seen.chosen = gtk.ChosenFile(shown);
        const std::vector<Gtk::Choice> choices = gtk.Choices(shown);
        for (const Gtk::Choice& c : choices) {
            seen.names.push_back(c.name);
            std::vector<bool> lists;
            for (const char* f : files)
                lists.push_back(gtk.Lists(c.filter, f));
            seen.lists.push_back(lists);
        }
        seen.firstIsCurrent = !choices.empty() && gtk.CurrentFilter(shown) == choices.front().filter;
        gtk.Accept(shown);
        *poll = nullptr;  // break the cycle
    };
    QTimer::singleShot(20, *poll);
    const bool accepted = dialog.Execute();

    ASSERT_TRUE(gtk.Loaded()) << "Qt's GTK theme did not load GTK (Debian: qt6-gtk-platformtheme)";
    ASSERT_TRUE(seen.shown) << "no GTK dialog titled \"" << dialog.Title << "\" within a minute";
    EXPECT_EQ(seen.chosen, remembered) << "GTK did not select the remembered file";
    EXPECT_TRUE(accepted);
    EXPECT_EQ(dialog.FileName, remembered);
    // Qt's GTK theme names a choice by what its description has before the
    // first parenthesis: "All files (*.*)" is shown as "All files".
    for (std::string& name : seen.names)
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
    EXPECT_EQ(seen.names, (std::vector<std::string>{"Playable files", "All files"}));
    EXPECT_TRUE(seen.firstIsCurrent) << "the playable files are not the choice shown first";
    ASSERT_EQ(seen.lists.size(), 2u);
    //                                              SONG.MP3 song.mp3 Tune.Xm notes.txt README
    EXPECT_EQ(seen.lists[0], (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(seen.lists[1], (std::vector<bool>{true, true, true, true, true}));
}

TEST(MessageBoxes, CaptionIconAndOkButton) {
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
