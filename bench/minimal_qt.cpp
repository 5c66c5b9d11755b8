// The reference for the collector's cold start and resident memory: the least a Qt Widgets
// program does to show a window with three buttons, built like the collector.

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget janela;
    auto* layout = new QVBoxLayout(&janela);
    for (const char* texto : {"Consultar", "Configurar", "Sair"})
        layout->addWidget(new QPushButton(QString::fromLatin1(texto), &janela));
    janela.show();
    return app.exec();
}
