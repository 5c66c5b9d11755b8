#include "screens/uFrmProduto.h"

#include "platform/messages.h"
#include "platform/regional.h"
#include "screens/uFrmBaixa.h"
#include "server/uDMDados.h"
#include "ui_uFrmProduto.h"

#include <QKeyEvent>

TFormProduto::TFormProduto() : ui_(std::make_unique<Ui::TFormProduto>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
    Label1 = ui_->Label1;
    EditProduto = ui_->EditProduto;
    lbProduto = ui_->lbProduto;
    Label3 = ui_->Label3;
    lbSaldo = ui_->lbSaldo;
    BtnBaixar = ui_->BtnBaixar;

    EditProduto->setFont(FonteArial(16));
    lbProduto->setFont(FonteArial(16));
    lbSaldo->setFont(FonteArial(19, true));
    QPalette vermelho = lbSaldo->palette();
    vermelho.setColor(QPalette::WindowText, QColor(0xFF, 0x00, 0x00));
    lbSaldo->setPalette(vermelho);
    Label3->adjustSize();
    lbSaldo->adjustSize();

    setTabOrder(BtnVoltar, EditProduto);
    setTabOrder(EditProduto, BtnBaixar);

    EditProduto->installEventFilter(this);
    connect(BtnBaixar, &QPushButton::clicked, this, plat::guarded([this] { BtnBaixarClick(BtnBaixar); }));
}

TFormProduto::~TFormProduto() = default;

void TFormProduto::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    lbProduto->setText(QString());
    lbSaldo->setText(QString());
    lbSaldo->adjustSize();
}

void TFormProduto::FormActivate(QObject*)
{
    if (isVisible() && EditProduto->isVisible() && EditProduto->isEnabled())
        EditProduto->setFocus();
}

bool TFormProduto::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != EditProduto || event->type() != QEvent::KeyPress || reenviando_)
        return TFormPadrao::eventFilter(watched, event);
    auto* tecla = static_cast<QKeyEvent*>(event);

    int key = tecla->key();
    plat::runGuarded([&] { EditProdutoKeyDown(EditProduto, key, tecla->modifiers()); });

    // The typed characters may be replaced before they reach the field: the edit then gets a
    // copy of the key with the new text.
    QString texto = tecla->text();
    bool mudou = false;
    for (QChar& c : texto) {
        const QChar antes = c;
        plat::runGuarded([&] { EditProdutoKeyPress(EditProduto, c); });
        mudou = mudou || c != antes;
    }
    if (!mudou) return false;
    QKeyEvent copia(QEvent::KeyPress, tecla->key(), tecla->modifiers(), tecla->nativeScanCode(),
                    tecla->nativeVirtualKey(), tecla->nativeModifiers(), texto, tecla->isAutoRepeat(),
                    static_cast<quint16>(tecla->count()));
    reenviando_ = true;
    QCoreApplication::sendEvent(EditProduto, &copia);
    reenviando_ = false;
    return true;
}

void TFormProduto::EditProdutoKeyPress(QObject*, QChar& Key)
{
    // The scanner's keypad has no hyphen: "#" and "*" stand for it.
    if (Key == u'#' || Key == u'*') Key = u'-';
}

void TFormProduto::EditProdutoKeyDown(QObject*, int& Key, Qt::KeyboardModifiers)
{
    if (Key != Qt::Key_Return && Key != Qt::Key_Enter) return;

    lbProduto->setText(QStringLiteral("Pesquisando..."));
    lbProduto->repaint();  // seen while the server is asked

    DMDados->Produto.reset();
    const std::string codigo = Aparar(EditProduto->text().toStdString());
    DMDados->Produto = DMDados->BuscaProduto(codigo);

    if (DMDados->Produto) {
        lbProduto->setText(QString::fromStdString(DMDados->Produto->Resumo));
        MostrarSaldo();
    }
    EditProduto->clear();
    EditProduto->setFocus();
}

void TFormProduto::BtnBaixarClick(QObject*)
{
    if (!DMDados->Produto || DMDados->Produto->Codigo.empty()) return;
    if (DMDados->Produto->Saldo <= 0) {
        plat::showMessage("Produto sem saldo!");
        return;
    }
    auto baixa = plat::createForm<TFormBaixa>();
    baixa->showModal();
    if (DMDados->Produto) MostrarSaldo();
}

void TFormProduto::MostrarSaldo()
{
    const TProduto& p = *DMDados->Produto;
    lbSaldo->setText(QString::fromStdString(plat::regional::formatBalance(p.Saldo) + " " + p.Unidade));
    lbSaldo->adjustSize();
}
