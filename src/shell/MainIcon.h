#pragma once
// The application icon "MAINICON": a barcode label over a cardboard box, drawn at the ten sizes
// from 16 to 512 pixels.

#include <QIcon>
#include <QImage>

QImage desenharIcone(int lado);
QIcon iconePrincipal();
