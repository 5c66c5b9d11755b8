#include "platform/messages.h"

#include <utility>

namespace plat {

namespace {
BoxPresenter& presenter()
{
    static BoxPresenter p;
    return p;
}
} // namespace

BoxPresenter setBoxPresenter(BoxPresenter p)
{
    return std::exchange(presenter(), std::move(p));
}

BoxButton showBox(const BoxRequest& request)
{
    auto& p = presenter();
    return p ? p(request) : BoxButton::None;
}

} // namespace plat
