// The filter as Qt's own dialog takes it, and what that dialog lists with it.
#include "filter.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char* const kPlayerFilter =
    "Playable files|*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.mo3;*.it;*.xm;*.s3m;*.mtm;*.mod;*.umx|"
    "All files (*.*)|*.*";

TEST(Filter, QtNameFilterKeepsDescriptionAndFoldsCase)
{
    const auto choices = toolkit::ParseFilter(kPlayerFilter);
    EXPECT_EQ(toolkit::QtNameFilter(choices[1]), "All files (*.*)(*)");
    const std::string playable = toolkit::QtNameFilter(choices[0]);
    EXPECT_EQ(playable.rfind("Playable files(*.[mM][pP]3 *.[mM][pP]2 ", 0), 0u) << playable;
}

// Qt's own dialog, given our filter, must list SONG.MP3 and song.mp3 but not
// notes.txt, and show the descriptions exactly.
TEST(Filter, QtDialogListsUpperAndLowerCaseNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"SONG.MP3", "song.mp3", "Tune.Xm", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QFileDialog dialog(nullptr, "Select a file to play", dir.path());
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    QStringList filters;
    for (const auto& choice : toolkit::ParseFilter(kPlayerFilter))
        filters << QString::fromStdString(toolkit::QtNameFilter(choice));
    dialog.setNameFilters(filters);
    dialog.show();

    auto* combo = dialog.findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0).toStdString(), "Playable files");
    EXPECT_EQ(combo->itemText(1).toStdString(), "All files (*.*)");

    auto* model = dialog.findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr);
    const QModelIndex root = model->index(dir.path());
    auto listed = [&] {
        QStringList names;
        auto* view = dialog.findChild<QAbstractItemView*>("listView");
        const QAbstractItemModel* shown = view->model();
        const QModelIndex shownRoot = view->rootIndex();
        for (int row = 0; row < shown->rowCount(shownRoot); ++row)
            names << shown->index(row, 0, shownRoot).data().toString();
        names.sort();
        return names;
    };
    QElapsedTimer waited;
    waited.start();
    while (model->rowCount(root) < 4 && waited.elapsed() < 5000)
        QTest::qWait(20);
    QTest::qWait(100);
    EXPECT_EQ(listed(), (QStringList{"SONG.MP3", "Tune.Xm", "song.mp3"}));

    dialog.selectNameFilter(filters[1]);
    QTest::qWait(100);
    EXPECT_EQ(listed(), (QStringList{"SONG.MP3", "Tune.Xm", "notes.txt", "song.mp3"}));
}

}  // namespace
