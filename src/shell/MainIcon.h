#pragma once
// The application icon "MAINICON": a barcode label over a cardboard box, drawn at the ten sizes
// from 16 to 512 pixels.

#include <QIcon>
#include <QImage>

QImage desenharIcone(int lado);
// All ten sizes are available; each is drawn the first time it is asked for. The seven up to 128
// pixels are kept once drawn; the three largest (192, 256, 512), 1.4 MiB together, only until the
// event loop next goes round, and are drawn again when asked for later (a new window, whose
// icon the window system is given at every size).
QIcon iconePrincipal();
