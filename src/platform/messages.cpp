/*
 * Holds one presenter and one announcer for the whole process; the setters swap them and showBox
 * calls them.
 */
#include "platform/messages.h"

#include <utility>

namespace plat {

namespace {
BoxPresenter& presenter()
{
    static BoxPresenter p;
    return p;
}
BoxAnnouncer& announcer()
{
    static BoxAnnouncer a;
    return a;
}
} // namespace

BoxAnnouncer setBoxAnnouncer(BoxAnnouncer a)
{
    return std::exchange(announcer(), std::move(a));
}

BoxPresenter setBoxPresenter(BoxPresenter p)
{
    return std::exchange(presenter(), std::move(p));
}

BoxButton showBox(const BoxRequest& request)
{
    auto& p = presenter();
    if (!p) return BoxButton::None;
    // Follows the presenter check, so a box that nobody can show is not announced.
    if (auto& a = announcer()) a(request);
    return p(request);
}

} // namespace plat
