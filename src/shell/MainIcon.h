#pragma once
// The application icon "MAINICON": a barcode label over a cardboard box, drawn at the ten sizes
// from 16 to 512 pixels.

#include <QIcon>
#include <QImage>

QImage desenharIcone(int lado);
// All ten sizes are available; each is drawn the first time it is asked for. The seven up to 128
// pixels are kept once drawn; the three largest (192, 256, 512), 1.4 MiB together, are drawn again
// whenever asked for, which is rare (a window system reading the icon, a large view of it).
QIcon iconePrincipal();
