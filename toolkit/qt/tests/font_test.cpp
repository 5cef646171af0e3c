// The label font on Qt: DejaVu Sans wherever it is installed.
#include "toolkit_p.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

namespace {

// The default sans-serif is DejaVu Sans wherever it is installed (the test and
// run commands install it), so the label looks the same on every such machine;
// a font name that is not installed (such as the form's own) falls back to it.
TEST(Font, DefaultAndMissingNamesResolveToDejaVuSansAtElevenPixels) {
    ASSERT_TRUE(QFontDatabase::hasFamily("DejaVu Sans")) << "install fonts-dejavu-core";
    TFont label;
    label.Style = fsBold;
    const QFontInfo info(toolkit::ResolveFont(label));
    EXPECT_EQ(info.family(), "DejaVu Sans");
    EXPECT_TRUE(info.bold());
    EXPECT_EQ(info.pixelSize(), 11);  // 8 points at 96 pixels per inch

    TFont missing;
    missing.Name = "MS Sans Serif";
    EXPECT_EQ(QFontInfo(toolkit::ResolveFont(missing)).family(), "DejaVu Sans");
}

}  // namespace
