#pragma once
// The application icon "MAINICON": a barcode label over a cardboard box, drawn at the ten sizes
// from 16 to 512 pixels.

#include <QIcon>
#include <QImage>

QImage desenharIcone(int lado);
// All ten sizes are available; each is drawn when it is asked for and kept only until the event
// loop next goes round (1.5 MiB for all ten, mostly the three largest), then drawn again when asked
// for later: a new window, whose icon the window system is given at every size.
QIcon iconePrincipal();
