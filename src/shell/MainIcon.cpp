#include "shell/MainIcon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

#include <array>
#include <memory>

namespace {

// A rectangle with rounded corners as a path of straight lines and cubic curves (each quarter
// circle by the usual control points, at 0.5523 of the radius).
QPainterPath retanguloArredondado(const QRectF& r, qreal raio)
{
    const qreal c = raio * (1 - 0.5523);
    QPainterPath caminho;
    caminho.moveTo(r.left() + raio, r.top());
    caminho.lineTo(r.right() - raio, r.top());
    caminho.cubicTo(r.right() - c, r.top(), r.right(), r.top() + c, r.right(), r.top() + raio);
    caminho.lineTo(r.right(), r.bottom() - raio);
    caminho.cubicTo(r.right(), r.bottom() - c, r.right() - c, r.bottom(), r.right() - raio, r.bottom());
    caminho.lineTo(r.left() + raio, r.bottom());
    caminho.cubicTo(r.left() + c, r.bottom(), r.left(), r.bottom() - c, r.left(), r.bottom() - raio);
    caminho.lineTo(r.left(), r.top() + raio);
    caminho.cubicTo(r.left(), r.top() + c, r.left() + c, r.top(), r.left() + raio, r.top());
    caminho.closeSubpath();
    return caminho;
}

} // namespace

// Drawn with fills only, every outline as a larger shape under a smaller one, its corners given
// as numbers: a pen's joins, caps and rounded corners would be worked out with trigonometry, and
// the maths library's pages that this touches would stay resident for the program's whole run
// (the window system is handed every size once the main menu is shown).
QImage desenharIcone(int lado)
{
    // In the format the window system is handed (straight alpha): a conversion of the largest
    // sizes would be split among threads started for it, which stay for a while.
    QImage img(lado, lado, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.scale(lado / 512.0, lado / 512.0);

    // The box: front and lid, each with its 12-pixel brown outline.
    const QColor contorno(0x7A, 0x52, 0x20);
    p.setBrush(contorno);
    p.drawPolygon(QPolygonF({{90, 226.1}, {256, 153.5}, {422, 226.1}, {422, 444.2}, {256, 506.4}, {90, 444.2}}));
    p.setBrush(QColor(0xC8, 0x91, 0x4B));
    p.drawPolygon(QPolygonF({{102, 233.9}, {256, 166.5}, {410, 233.9}, {410, 435.8}, {256, 493.6}, {102, 435.8}}));
    p.setBrush(contorno);
    p.drawPolygon(QPolygonF({{90, 230}, {256, 153.5}, {422, 230}, {256, 306.5}}));
    p.setBrush(QColor(0xE0, 0xAE, 0x6B));
    p.drawPolygon(QPolygonF({{111, 230}, {256, 166.5}, {401, 230}, {256, 293.5}}));

    // The barcode label above it, with its 6-pixel dark outline.
    p.setBrush(QColor(0x33, 0x33, 0x33));
    p.drawPath(retanguloArredondado(QRectF(61, 21, 390, 186), 23));
    p.setBrush(Qt::white);
    p.drawPath(retanguloArredondado(QRectF(67, 27, 378, 174), 17));
    p.setBrush(QColor(0x1A, 0x1A, 0x1A));
    const int barras[] = {14, 8, 22, 6, 20, 8, 14, 6, 22, 6, 16, 8, 14, 12};
    double x = 92;
    for (int i = 0; i < int(std::size(barras)); ++i) {
        if (i % 2 == 0) p.drawRect(QRectF(x, 48, barras[i], 132));
        x += barras[i] + 8;
    }
    // The scanner's beam, 10 pixels wide with round ends.
    p.setBrush(QColor(0xD3, 0x2F, 0x2F));
    p.drawPath(retanguloArredondado(QRectF(71, 109, 370, 10), 5));
    return img;
}

namespace {

constexpr std::array<int, 10> kLados = {16, 24, 32, 48, 64, 96, 128, 192, 256, 512};
// The drawn sizes, shared by the copies of the icon. They stay only until the event loop next
// goes round: a new window asks for every size twice while it is made, and nothing asks again
// until the next window.
struct Guardados {
    std::array<QPixmap, kLados.size()> pixmaps;
    bool soltarAgendado = false;
};

// Chooses among the ten sizes as an icon of pixmaps does: the smallest one at least as large as
// asked, or the largest; a size larger than asked is scaled down to fit.
class MotorIcone : public QIconEngine {
public:
    MotorIcone() : guardados_(std::make_shared<Guardados>()) {}

    QIconEngine* clone() const override { return new MotorIcone(*this); }
    QString key() const override { return QStringLiteral("ColetorMainIcon"); }

    QList<QSize> availableSizes(QIcon::Mode = QIcon::Normal, QIcon::State = QIcon::Off) override
    {
        QList<QSize> tamanhos;
        for (int lado : kLados)
            tamanhos.append(QSize(lado, lado));
        return tamanhos;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int lado = kLados[escolher(size)];
        QSize real(lado, lado);
        if (real.width() > size.width() || real.height() > size.height())
            real = real.scaled(size, Qt::KeepAspectRatio);
        return real;
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        if (size.isEmpty())
            return {};
        const std::size_t i = escolher(size);
        QPixmap& guardado = guardados_->pixmaps[i];
        if (guardado.isNull()) {
            guardado = QPixmap::fromImage(desenharIcone(kLados[i]), Qt::NoFormatConversion);
            soltarDepois();
        }
        QPixmap pm = guardado;
        if (pm.width() > size.width() || pm.height() > size.height())
            pm = pm.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Disabled and selected looks come from the style, as for an icon made of pixmaps.
        if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QStyleOption opcao(0);
            opcao.palette = QApplication::palette();
            const QPixmap gerado = QApplication::style()->generatedIconPixmap(mode, pm, &opcao);
            if (!gerado.isNull())
                pm = gerado;
        }
        return pm;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal escala = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap pm = pixmap(rect.size() * escala, mode, state);
        pm.setDevicePixelRatio(escala);
        const QSize visto = pm.size() / escala;
        painter->drawPixmap(QRect(rect.topLeft() + QPoint((rect.width() - visto.width()) / 2,
                                                          (rect.height() - visto.height()) / 2),
                                  visto),
                            pm);
    }

private:
    void soltarDepois()
    {
        if (guardados_->soltarAgendado)
            return;
        if (!QCoreApplication::instance()) {
            soltar(*guardados_);
            return;
        }
        guardados_->soltarAgendado = true;
        std::weak_ptr<Guardados> fraco = guardados_;
        QTimer::singleShot(0, QCoreApplication::instance(), [fraco] {
            if (auto g = fraco.lock())
                soltar(*g);
        });
    }

    static void soltar(Guardados& g)
    {
        g.pixmaps = {};
        g.soltarAgendado = false;
    }

    static std::size_t escolher(const QSize& size)
    {
        const int pedido = std::max(size.width(), size.height());
        for (std::size_t i = 0; i < kLados.size(); ++i)
            if (kLados[i] >= pedido)
                return i;
        return kLados.size() - 1;
    }

    std::shared_ptr<Guardados> guardados_;
};

} // namespace

QIcon iconePrincipal()
{
    return QIcon(new MotorIcone);
}
