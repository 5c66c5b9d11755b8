// Keys and taps through the X server's XTEST extension, pictures from its root window. A Wayland
// compositor running as a window of that server (weston's x11 backend) gets the same keys and
// taps on its seat, and its output is what the root window shows.

#include "display_input.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace stacks {

namespace {

class XDisplay : public DisplayInput {
public:
    XDisplay(xcb_connection_t* c, xcb_window_t root, int width, int height, bool compositorInside)
        : conn_(c), root_(root), width_(width), height_(height), compositorInside_(compositorInside)
    {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const int first = setup->min_keycode;
        const int n = setup->max_keycode - first + 1;
        auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, n), nullptr);
        if (!r) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        // The keysym of each key without a modifier, so no shift is needed to type it.
        for (int k = 0; k < n; ++k)
            codes_.emplace(syms[k * r->keysyms_per_keycode], static_cast<xcb_keycode_t>(first + k));
        std::free(r);
    }
    ~XDisplay() override { xcb_disconnect(conn_); }

    void key(std::uint32_t keysym) override
    {
        const auto it = codes_.find(keysym);
        if (it == codes_.end()) return;
        xcb_test_fake_input(conn_, XCB_KEY_PRESS, it->second, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(conn_, XCB_KEY_RELEASE, it->second, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        settle();
    }

    void tap(QPoint at) override
    {
        if (compositorInside_) {
            // weston's x11 backend moves its own pointer by the difference between two X pointer
            // events and learns a position only from the X pointer entering its window. Where
            // that crossing is missed (the X pointer sat in the middle of the display when
            // weston's window appeared around it), weston's pointer stays off by a fixed amount
            // and every tap lands beside its target. A move across the whole display towards
            // the top left corner takes weston's pointer there from wherever it was, since it
            // stops at the display's edges: from then on both pointers agree.
            moveTo(QPoint(0, 0));
            moveTo(QPoint(width_ - 1, height_ - 1));
            moveTo(QPoint(0, 0));
        }
        moveTo(at);
        xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        settle();
    }

    QImage picture() override
    {
        auto* r = xcb_get_image_reply(
            conn_,
            xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, static_cast<uint16_t>(width_),
                          static_cast<uint16_t>(height_), ~0u),
            nullptr);
        if (!r) return {};
        QImage image;
        if (xcb_get_image_data_length(r) >= width_ * height_ * 4)
            image = QImage(xcb_get_image_data(r), width_, height_, width_ * 4, QImage::Format_RGB32).copy();
        std::free(r);
        return image;
    }

private:
    void moveTo(QPoint at)
    {
        xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            static_cast<int16_t>(at.x()), static_cast<int16_t>(at.y()), 0);
        settle();
    }

    // A round trip: the server has handled every request sent before it returns.
    void settle()
    {
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    xcb_connection_t* conn_;
    xcb_window_t root_;
    int width_, height_;
    bool compositorInside_;
    std::map<xcb_keysym_t, xcb_keycode_t> codes_;
};

} // namespace

std::unique_ptr<DisplayInput> xDisplay(std::string& error, bool compositorInside)
{
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        error = "no X server at DISPLAY";
        return nullptr;
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        xcb_disconnect(c);
        error = "the X server has no XTEST extension";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    const xcb_screen_t* s = it.data;
    return std::make_unique<XDisplay>(c, s->root, s->width_in_pixels, s->height_in_pixels,
                                      compositorInside);
}

} // namespace stacks
