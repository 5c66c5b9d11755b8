// Writes the application icon as PNG files for the hicolor icon theme:
//   coletor-icon <folder> <name>  ->  <folder>/<n>x<n>/apps/<name>.png for each size
// Run with QT_QPA_PLATFORM=offscreen; it needs no display.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <cstdio>

#include "shell/MainIcon.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: coletor-icon <folder> <name>\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int side : {16, 24, 32, 48, 64, 96, 128, 192, 256, 512}) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(side);
        const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        const QImage image = desenharIcone(side);
        if (!QDir().mkpath(folder) || image.width() != side || image.height() != side || !image.save(file, "PNG")) {
            std::fprintf(stderr, "coletor-icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
