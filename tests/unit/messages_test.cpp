/*
 * Routes a question through a temporary box presenter, checks its answer and caption, then
 * restores the earlier one.
 */
#include <gtest/gtest.h>

#include "platform/messages.h"

TEST(MessageSeam, PresenterAnswersAndIsReplaced)
{
    std::string seen;
    auto old = plat::setBoxPresenter([&](const plat::BoxRequest& r) {
        seen = r.caption + "|" + r.text;
        return plat::BoxButton::No;
    });
    EXPECT_EQ(plat::askQuestion("Confirma?"), plat::BoxButton::No);
    EXPECT_EQ(seen, "Information|Confirma?");
    // The lambda writes to the local seen, so it must not stay installed after this test.
    plat::setBoxPresenter(old);
    EXPECT_EQ(plat::showBox({plat::BoxKind::Warning, "Warning", "x", plat::BoxButton::None}), plat::BoxButton::None);
}
