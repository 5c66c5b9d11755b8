#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Screens run on Qt's offscreen platform with the collector's 240 x 320 display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + SCREEN_CONFIG_FILE);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
