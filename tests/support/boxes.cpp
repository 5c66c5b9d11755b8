/*
 * Installs a recording message-box presenter on construction, keeps the one it replaced, and puts
 * that back on destruction, so nested recorders must end in reverse order.
 */
#include "support/boxes.h"

namespace testsupport {

BoxRecorder::BoxRecorder(plat::BoxButton answer)
{
    // The presenter captures this, so the recorder must stay at its address.
    previous_ = plat::setBoxPresenter([this, answer](const plat::BoxRequest& r) {
        requests_.push_back(r);
        return answer;
    });
}

BoxRecorder::BoxRecorder(PassOn)
{
    previous_ = plat::setBoxPresenter([this](const plat::BoxRequest& r) {
        requests_.push_back(r);
        return previous_ ? previous_(r) : plat::BoxButton::None;
    });
}

BoxRecorder::~BoxRecorder()
{
    plat::setBoxPresenter(std::move(previous_));
}

std::vector<std::string> BoxRecorder::texts() const
{
    std::vector<std::string> out;
    for (const plat::BoxRequest& r : requests_)
        out.push_back(r.text);
    return out;
}

} // namespace testsupport
