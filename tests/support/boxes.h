#pragma once
// Records every message box the code asks for, in order, instead of showing it (or before the
// presenter it replaced shows it), for the life of a test scope.

#include <string>
#include <vector>

#include "platform/messages.h"

namespace testsupport {

// The warning of a server call that failed, as the code asks for it.
inline const std::string kConnectionWarning = "Não foi possivel conectar com servidor\r\nVerifique o Wireless...";

class BoxRecorder {
public:
    // Every box is answered with `answer` and shown nowhere.
    explicit BoxRecorder(plat::BoxButton answer = plat::BoxButton::Ok);
    // Every box is handed on to the presenter installed before (on screens, the real boxes).
    struct PassOn {};
    explicit BoxRecorder(PassOn);
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    const std::vector<plat::BoxRequest>& requests() const { return requests_; }
    std::vector<std::string> texts() const;
    bool empty() const { return requests_.empty(); }
    void clear() { requests_.clear(); }

private:
    std::vector<plat::BoxRequest> requests_;
    plat::BoxPresenter previous_;
};

} // namespace testsupport
