/*
 * Places child widgets against the edges of their container and fits a screen drawn for the design
 * size to the real display. applyEdgeAlignment puts a resize filter on containers with aligned
 * children, then aligns the tree from the root down; afterwards each resize of such a container
 * calls realign again. fitDesign works on a screen's direct children: it settles the top and
 * bottom stacks through realign, then scales the positions of the unaligned controls between them.
 * Dynamic properties on the widgets hold the state: the alignment, the filter mark and the design
 * geometry.
 */
#include "platform/widgets/edgealign.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/display_scale.h"
#include <QVariant>
#include <QWidget>

namespace plat {

namespace {

class EdgeAligner : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // The widget already has its new size when this event arrives. Children resized here get
        // resize events of their own, so nested containers follow.
        if (e->type() == QEvent::Resize)
            realign(static_cast<QWidget*>(watched));
        return false;
    }
};

QString alignOf(const QWidget* w)
{
    return w->property("align").toString();
}

bool hasAlignedChildren(const QWidget* w)
{
    for (QObject* o : w->children())
        if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow() && !alignOf(c).isEmpty()
            && alignOf(c) != QLatin1String("none"))
            return true;
    return false;
}

void install(QWidget* w)
{
    // The mark keeps repeated calls from adding a second filter, while a container that gained its
    // first aligned child since the last call still gets one. The filter is the widget's child and
    // is deleted with it.
    if (hasAlignedChildren(w) && !w->property("_edgeAligned").toBool()) {
        w->setProperty("_edgeAligned", true);
        w->installEventFilter(new EdgeAligner(w));
    }
    for (QObject* o : w->children())
        if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow())
            install(c);
}

void realignTree(QWidget* w)
{
    // Parent before children: this call may resize a child container, whose own children must be
    // aligned to the new size.
    realign(w);
    for (QObject* o : w->children())
        if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow())
            realignTree(c);
}

} // namespace

void realign(QWidget* container)
{
    // The area still free. Each edge control takes a strip off it, so left and right controls fit
    // between the top and bottom ones, and several client controls would share the same rectangle.
    QRect r = container->contentsRect();
    static const char* const order[] = {"top", "bottom", "left", "right", "client"};
    for (const char* kind : order) {
        for (QObject* o : container->children()) {
            auto* c = qobject_cast<QWidget*>(o);
            if (!c || c->isWindow() || alignOf(c) != QLatin1String(kind)) continue;
            const int h = c->height();
            const int w = c->width();
            if (qstrcmp(kind, "top") == 0) {
                c->setGeometry(r.x(), r.y(), r.width(), h);
                r.setTop(r.top() + h);
            } else if (qstrcmp(kind, "bottom") == 0) {
                // QRect::bottom() is the last row inside, hence the + 1: with rows 0 to 319 free
                // and a height of 24, the control takes 296 to 319 and 295 becomes the new bottom.
                c->setGeometry(r.x(), r.bottom() - h + 1, r.width(), h);
                r.setBottom(r.bottom() - h);
            } else if (qstrcmp(kind, "left") == 0) {
                c->setGeometry(r.x(), r.y(), w, r.height());
                r.setLeft(r.left() + w);
            } else if (qstrcmp(kind, "right") == 0) {
                c->setGeometry(r.right() - w + 1, r.y(), w, r.height());
                r.setRight(r.right() - w);
            } else {
                c->setGeometry(r.x(), r.y(), std::max(0, r.width()), std::max(0, r.height()));
            }
        }
    }
}

void applyEdgeAlignment(QWidget* root)
{
    install(root);
    realignTree(root);
}

namespace {
// A control's geometry in the design, kept the first time the screen is fitted.
QRect designOf(QWidget* c)
{
    // Later fits start from this stored rectangle, so scaling and rounding do not build up over
    // repeated resizes.
    const QVariant v = c->property("_design");
    if (v.isValid()) return v.toRect();
    c->setProperty("_design", c->geometry());
    return c->geometry();
}
} // namespace

void fitDesign(QWidget* screen)
{
    const int width = screen->contentsRect().width();
    const int height = screen->contentsRect().height();
    if (width <= 0 || height <= 0) return;
    std::vector<QWidget*> controls;
    for (QObject* o : screen->children())
        if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) controls.push_back(c);

    // The design's stacks: where the top one ends and the bottom one begins.
    int topDesign = 0, bottomDesign = kDesignHeight;
    for (QWidget* c : controls) {
        // Stores each control's design geometry before the resizing and realigning below change
        // it.
        const QRect d = designOf(c);
        if (alignOf(c) == QLatin1String("top")) topDesign += d.height();
        else if (alignOf(c) == QLatin1String("bottom")) bottomDesign -= d.height();
    }
    // A display 480 high gives 1.5 against the design's 320, so a bottom button designed 40 high
    // becomes 60.
    const double taller = std::clamp(double(height) / kDesignHeight, 1.0, 1.75);
    for (QWidget* c : controls)
        if (alignOf(c) == QLatin1String("bottom") && qobject_cast<QPushButton*>(c))
            c->resize(c->width(), static_cast<int>(std::lround(designOf(c).height() * taller)));
    // Must follow the button resizing, since the stack edges measured next depend on the new
    // heights.
    realign(screen);

    int top = 0, bottom = height;
    for (QWidget* c : controls) {
        if (alignOf(c) == QLatin1String("top")) top = std::max(top, c->geometry().bottom() + 1);
        else if (alignOf(c) == QLatin1String("bottom")) bottom = std::min(bottom, c->geometry().top());
    }
    // The design leaves no room between its stacks, so there is no ratio to scale by.
    if (bottomDesign <= topDesign) return;
    // Taller: the room is shared as in the design. Shorter: the controls keep their places while
    // they fit above the bottom stack, and are pressed together just enough when they do not.
    int contentDesign = topDesign;
    for (QWidget* c : controls) {
        const QString a = alignOf(c);
        if (a.isEmpty() || a == QLatin1String("none")) contentDesign = std::max(contentDesign, designOf(c).bottom() + 1);
    }
    double k = double(bottom - top) / (bottomDesign - topDesign);
    // With the design's stacks at 40 and 280 and the real ones at 40 and 240, k starts at 200/240.
    // Content ending at 200 needs 160 rows and keeps its places (k = 1); content ending at 265
    // needs 225 and is pressed by 200/225.
    if (k < 1) k = contentDesign <= topDesign ? 1 : std::min(1.0, double(bottom - top) / (contentDesign - topDesign));
    for (QWidget* c : controls) {
        const QString a = alignOf(c);
        if (!a.isEmpty() && a != QLatin1String("none")) continue;
        // A label keeps the size its text gave it.
        const QRect d = designOf(c);
        QRect g = c->geometry();
        g.moveTop(top + static_cast<int>(std::lround((d.top() - topDesign) * k)));
        if (qobject_cast<QPushButton*>(c)) g.setHeight(std::max(1, static_cast<int>(std::lround(d.height() * k))));
        // The side margins stay as designed: a control 230 wide becomes 310 on a display 320 wide.
        if (!qobject_cast<QLabel*>(c) && d.left() <= 8 && d.right() >= kDesignWidth - 1 - 8)
            g.setWidth(d.width() + width - kDesignWidth);
        c->setGeometry(g);
    }
}

} // namespace plat
