// The filter as Qt's own dialog takes it, and what that dialog lists with it.
#include "application_test_support.h"
#include "filter.h"
#include "player/open_filter.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTest>

namespace {

using toolkit_test::ProcessMessagesUntil;

TEST(Filter, QtNameFilterKeepsDescriptionAndFoldsCase) {
    const auto choices = toolkit::ParseFilter(OpenDialogFilter);
    EXPECT_EQ(toolkit::QtNameFilter(choices[1]), "All files (*.*)(*)");
    const std::string playable = toolkit::QtNameFilter(choices[0]);
    EXPECT_EQ(playable.rfind("Playable files(*.[mM][pP]3 *.[mM][pP]2 ", 0), 0u) << playable;
}

// Qt's own dialog, given our filter, must list SONG.MP3 and song.mp3 but not
// notes.txt, and show the descriptions exactly.
TEST(Filter, QtDialogListsUpperAndLowerCaseNames) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"SONG.MP3", "song.mp3", "Tune.Xm", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QFileDialog dialog(nullptr, "Select a file to play", dir.path());
    // The model reads the folder on a thread of its own and says when it has
    // read it all; the listing is judged only after that. (Its signal comes
    // through the event loop, which has not turned yet.)
    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    bool folderRead = false;
    QObject::connect(model, &QFileSystemModel::directoryLoaded,
                     [&](const QString& path) { folderRead = folderRead || QDir(path) == QDir(dir.path()); });
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    QStringList filters;
    for (const auto& choice : toolkit::ParseFilter(OpenDialogFilter))
        filters << QString::fromStdString(toolkit::QtNameFilter(choice));
    dialog.setNameFilters(filters);
    dialog.show();

    auto* combo = dialog.findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0).toStdString(), "Playable files");
    EXPECT_EQ(combo->itemText(1).toStdString(), "All files (*.*)");

    auto listed = [&] {
        QStringList names;
        auto* view = dialog.findChild<QAbstractItemView*>("listView");
        const QAbstractItemModel* shown = view->model();
        const QModelIndex shownRoot = view->rootIndex();
        for (int row = 0; row < shown->rowCount(shownRoot); ++row)
            names << shown->index(row, 0, shownRoot).data().toString();
        names.sort();
        return names.join(", ").toStdString();  // readable when a test fails
    };
    const std::string playable = "SONG.MP3, Tune.Xm, song.mp3";
    ProcessMessagesUntil([&] { return folderRead && listed() == playable; });
    ASSERT_TRUE(folderRead) << "the model never said it had read the folder";
    EXPECT_EQ(listed(), playable);

    dialog.selectNameFilter(filters[1]);
    const std::string all = "SONG.MP3, Tune.Xm, notes.txt, song.mp3";
    ProcessMessagesUntil([&] { return listed() == all; });
    EXPECT_EQ(listed(), all);
}

}  // namespace
