// The open dialog's filter: description and pattern pairs, as every backend
// reads them.
#include "filter.h"
#include "player/open_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(Filter, ParsesDescriptionAndPatternPairs) {
    // Reads the program's own filter string, so changing the file types it offers means changing
    // the lists below, where order counts too.
    const auto choices = toolkit::ParseFilter(OpenDialogFilter);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].description, "Playable files");
    EXPECT_EQ(choices[0].patterns,
              (std::vector<std::string>{"*.mp3", "*.mp2", "*.mp1", "*.ogg", "*.wav", "*.aif", "*.mo3", "*.it", "*.xm",
                                        "*.s3m", "*.mtm", "*.mod", "*.umx"}));
    EXPECT_EQ(choices[1].description, "All files (*.*)");
    EXPECT_EQ(choices[1].patterns, (std::vector<std::string>{"*.*"}));

    EXPECT_TRUE(toolkit::ParseFilter("").empty());
    // Malformed on purpose: the spaces around *.txt are trimmed, the empty entry between the two
    // semicolons is dropped, and "Lonely", a description without a pattern, falls back to *.*.
    const auto odd = toolkit::ParseFilter("Text| *.txt ;;*.md|Lonely");
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].patterns, (std::vector<std::string>{"*.txt", "*.md"}));
    EXPECT_EQ(odd[1].description, "Lonely");
    EXPECT_EQ(odd[1].patterns, (std::vector<std::string>{"*.*"}));
}

}  // namespace
