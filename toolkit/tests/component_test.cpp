// TComponent: an owner frees what it owns, newest first, and a component
// freed early leaves its owner's list.
#include "toolkit.h"

#include <gtest/gtest.h>

namespace {

TEST(Components, OwnerFreesWhatItOwnsAndEarlyDeleteIsSafe) {
    static int alive = 0;
    struct TCounted : TComponent {
        explicit TCounted(TComponent* owner) : TComponent(owner) { ++alive; }
        ~TCounted() override { --alive; }
    };
    {
        TComponent owner(nullptr);
        new TCounted(&owner);
        auto* early = new TCounted(&owner);
        new TCounted(early);
        EXPECT_EQ(alive, 3);
        delete early;  // frees its own child and leaves its owner's list
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}

}  // namespace
