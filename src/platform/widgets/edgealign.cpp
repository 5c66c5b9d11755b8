#include "platform/widgets/edgealign.h"

#include <QEvent>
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
    realign(w);
    for (QObject* o : w->children())
        if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow())
            realignTree(c);
}

} // namespace

void realign(QWidget* container)
{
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

} // namespace plat
