#include "shell/MainIcon.h"

#include <QPainter>
#include <QPolygonF>

QImage desenharIcone(int lado)
{
    QImage img(lado, lado, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(lado / 512.0, lado / 512.0);

    // The box: front and lid.
    p.setPen(QPen(QColor(0x7A, 0x52, 0x20), 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xC8, 0x91, 0x4B));
    p.drawPolygon(QPolygonF({{96, 230}, {256, 160}, {416, 230}, {416, 440}, {256, 500}, {96, 440}}));
    p.setBrush(QColor(0xE0, 0xAE, 0x6B));
    p.drawPolygon(QPolygonF({{96, 230}, {256, 160}, {416, 230}, {256, 300}}));

    // The barcode label above it.
    p.setPen(QPen(QColor(0x33, 0x33, 0x33), 6));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(64, 24, 384, 180), 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1A, 0x1A, 0x1A));
    const int barras[] = {14, 8, 22, 6, 20, 8, 14, 6, 22, 6, 16, 8, 14, 12};
    double x = 92;
    for (int i = 0; i < int(std::size(barras)); ++i) {
        if (i % 2 == 0) p.drawRect(QRectF(x, 48, barras[i], 132));
        x += barras[i] + 8;
    }
    // The scanner's beam.
    p.setPen(QPen(QColor(0xD3, 0x2F, 0x2F), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(76, 114), QPointF(436, 114));
    return img;
}

QIcon iconePrincipal()
{
    QIcon icone;
    for (int lado : {16, 24, 32, 48, 64, 96, 128, 192, 256, 512})
        icone.addPixmap(QPixmap::fromImage(desenharIcone(lado)));
    return icone;
}
