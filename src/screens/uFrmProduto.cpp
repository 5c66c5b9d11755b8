/*
 * Turns keys in the code field into a product lookup. The event filter shows each key press to
 * EditProdutoKeyDown, which searches on Enter, and then lets EditProdutoKeyPress replace
 * characters before the field receives them. The product found is kept in DMDados->Produto, shared
 * with the data module, whose GravaBaixa reads its code from there; BtnBaixarClick opens the
 * write-off only for a product with a code and a positive balance.
 */
#include "screens/uFrmProduto.h"

#include "platform/messages.h"
#include "platform/regional.h"
#include "screens/uFrmBaixa.h"
#include "server/uDMDados.h"
#include "server/uSons.h"
#include "ui_uFrmProduto.h"
#include "common/uFuncoes_config.h"
#include "common/uProduto.h"

#include <QKeyEvent>

#include <algorithm>

TFormProduto::TFormProduto() : ui_(std::make_unique<Ui::TFormProduto>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);

    ui_->EditProduto->setFont(FonteArial(16));
    ui_->lbProduto->setFont(FonteArial(16));
    ui_->lbSaldo->setFont(FonteArial(19, true));
    QPalette vermelho = ui_->lbSaldo->palette();
    vermelho.setColor(QPalette::WindowText, QColor(0xFF, 0x00, 0x00));
    ui_->lbSaldo->setPalette(vermelho);
    ui_->Label3->adjustSize();
    ui_->lbSaldo->adjustSize();

    setTabOrder(BotaoVoltar(), ui_->EditProduto);
    setTabOrder(ui_->EditProduto, ui_->BtnBaixar);

    ui_->EditProduto->installEventFilter(this);
    connect(ui_->BtnBaixar, &QPushButton::clicked, this, plat::guarded([this] { BtnBaixarClick(ui_->BtnBaixar); }));
}

TFormProduto::~TFormProduto() = default;

void TFormProduto::FormCreate(QObject* Sender)
{
    TFormPadrao::FormCreate(Sender);
    ui_->lbProduto->setText(QString());
    ui_->lbSaldo->setText(QString());
    ui_->lbSaldo->adjustSize();
}

void TFormProduto::FormActivate(QObject*)
{
    if (isVisible() && ui_->EditProduto->isVisible() && ui_->EditProduto->isEnabled())
        ui_->EditProduto->setFocus();
}

bool TFormProduto::wantsBurst(QWidget* focus) const
{
    // With the focus already in the code field a scan needs no help: its characters arrive there
    // as ordinary typing.
    return focus != ui_->EditProduto;
}

bool TFormProduto::takeBurst(const QString&, bool)
{
    // Typed into the code field, where the Enter that ends it starts the lookup.
    if (ui_->EditProduto->isEnabled()) ui_->EditProduto->setFocus();
    // False leaves the scan to be typed, now into the field just focused, so it passes through the
    // event filter like keys from the keyboard.
    return false;
}

bool TFormProduto::eventFilter(QObject* watched, QEvent* event)
{
    // The copy sent below comes through this filter too. While reenviando_ is set it goes straight
    // on; otherwise EditProdutoKeyDown would run twice for one key press.
    if (watched != ui_->EditProduto || event->type() != QEvent::KeyPress || reenviando_)
        return TFormPadrao::eventFilter(watched, event);
    auto* tecla = static_cast<QKeyEvent*>(event);

    int key = tecla->key();
    // The handler gets a local copy of the key code, so changing it would not alter the event that
    // goes on to the field.
    plat::runGuarded([&] { EditProdutoKeyDown(ui_->EditProduto, key, tecla->modifiers()); });

    // The typed characters may be replaced before they reach the field: the edit then gets a
    // copy of the key with the new text.
    QString texto = tecla->text();
    bool mudou = false;
    for (QChar& c : texto) {
        const QChar antes = c;
        plat::runGuarded([&] { EditProdutoKeyPress(ui_->EditProduto, c); });
        mudou = mudou || c != antes;
    }
    // An unchanged key goes on to the field as it is. For a changed one the original is swallowed
    // and the copy takes its place: "#" typed after "12" leaves "12-" in the field.
    if (!mudou) return false;
    QKeyEvent copia(QEvent::KeyPress, tecla->key(), tecla->modifiers(), tecla->nativeScanCode(),
                    tecla->nativeVirtualKey(), tecla->nativeModifiers(), texto, tecla->isAutoRepeat(),
                    static_cast<quint16>(tecla->count()));
    reenviando_ = true;
    QCoreApplication::sendEvent(ui_->EditProduto, &copia);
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

    ui_->lbProduto->setText(QStringLiteral("Pesquisando..."));
    ui_->lbProduto->repaint();  // seen while the server is asked

    // Dropped before the call, so a lookup that throws leaves no earlier product that
    // BtnBaixarClick could still write off.
    DMDados->Produto.reset();
    const std::string codigo = Aparar(ui_->EditProduto->text().toStdString());
    DMDados->Produto = DMDados->BuscaProduto(codigo);

    if (DMDados->Produto) {
        ui_->lbProduto->setText(QString::fromStdString(DMDados->Produto->Resumo));
        MostrarSaldo();
        // The server answers an unknown code with a record without code, its description saying so.
        TocarSom(DMDados->Produto->Codigo.empty() ? Som::Aviso : Som::ProdutoEncontrado);
    }
    // Emptied so the next scan starts a new code instead of adding to this one.
    ui_->EditProduto->clear();
    ui_->EditProduto->setFocus();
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
    // The product is shared through the data module and could be replaced or dropped while the
    // other screen is open, so it is tested again before its balance is redrawn.
    if (DMDados->Produto) MostrarSaldo();
}

void TFormProduto::MostrarSaldo()
{
    const TProduto& p = *DMDados->Produto;
    ui_->lbSaldo->setText(QString::fromStdString(plat::regional::formatBalance(p.Saldo) + " " + p.Unidade));
    AjustarSaldo();
}

void TFormProduto::resizeEvent(QResizeEvent* event)
{
    TFormPadrao::resizeEvent(event);
    AjustarSaldo();
}

void TFormProduto::AjustarSaldo()
{
    // The scale follows the height within limits: 320 or less gives 1.0 and 19 pixels, 480 gives
    // 1.5 and 28 (28.5 cut down), 560 or more gives 1.75 and 33.
    const double maior = std::clamp(height() / 320.0, 1.0, 1.75);
    QFont f = ui_->lbSaldo->font();
    f.setPixelSize(static_cast<int>(19 * maior));
    ui_->lbSaldo->setFont(f);
    // Must come before the position is worked out, which depends on the label's new width.
    ui_->lbSaldo->adjustSize();
    // Left of its place when a long balance would go past the edge.
    const int x = std::max(0, std::min(72, width() - ui_->lbSaldo->width()));
    // On a display 240 wide, a label of 150 stays at 72, one of 190 moves to 50, and one of 250
    // starts at 0 and runs past the right edge.
    ui_->lbSaldo->move(x, ui_->lbSaldo->y());
}
