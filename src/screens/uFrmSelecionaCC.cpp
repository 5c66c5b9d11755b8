/*
 * Lets the operator narrow the cost centres by text and pick one. The list shows the rows of
 * cdsCentroCusto and is bound to CC_CODIGO of the write-off row, so the pick itself stores the
 * code. The button, a double tap and Enter in the filter all end in BtnSelecionarClick, which
 * reads that code back, moves the cost-centre table to it and closes the screen.
 */
#include "screens/uFrmSelecionaCC.h"

#include "platform/widgets/dblookuplistbox.h"
#include "dados/uDMDados.h"
#include "ui_uFrmSelecionaCC.h"

#include <QKeyEvent>

TFormSelecionaCC::TFormSelecionaCC(plat::DataSource* baixa) : ui_(std::make_unique<Ui::TFormSelecionaCC>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);

    // Without a data module the source is made with no table behind it; the screen owns the source
    // and deletes it as its parent.
    dsCC = new plat::DataSource(QStringLiteral("dsCC"), DMDados ? DMDados->cdsCentroCusto : nullptr, this);
    ui_->ListaCC->setList(dsCC, "CC_CODIGO", "CC_DESCRICAO");
    ui_->ListaCC->bind(baixa, "CC_CODIGO");

    BotaoVoltar()->setFocusPolicy(Qt::ClickFocus);  // tapped, never tabbed to
    setTabOrder(ui_->EdtFiltro, ui_->ListaCC);
    ui_->EdtFiltro->setFocus();  // typing narrows the list at once

    connect(ui_->EdtFiltro, &QLineEdit::textChanged, this, plat::guarded([this] { EdtFiltroChange(ui_->EdtFiltro); }));
    ui_->EdtFiltro->installEventFilter(this);
    connect(ui_->ListaCC, &plat::DBLookupListBox::entryDoubleTapped, this,
            plat::guarded([this] { ListaCCDblClick(ui_->ListaCC); }));

    connect(ui_->BtnSelecionar, &QPushButton::clicked, this,
            plat::guarded([this] { BtnSelecionarClick(ui_->BtnSelecionar); }));
}

TFormSelecionaCC::~TFormSelecionaCC() = default;

void TFormSelecionaCC::BtnSelecionarClick(QObject*)
{
    // Only the list table moves: the write-off row stays in insert or edit for the whole run.
    const std::string codigo = DMDados->cdsBaixa->asString("CC_CODIGO");
    DMDados->cdsCentroCusto->locate("CC_CODIGO", plat::FieldValue(codigo));
    close();
}

void TFormSelecionaCC::EdtFiltroChange(QObject*)
{
    ui_->ListaCC->setFilter(ui_->EdtFiltro->text());
}

void TFormSelecionaCC::EdtFiltroKeyDown(QObject*, int& Key, Qt::KeyboardModifiers)
{
    // Enter counts only when a single entry is left; with none or several it selects nothing. The
    // pick must come first, because BtnSelecionarClick takes the code from the write-off row.
    if ((Key == Qt::Key_Return || Key == Qt::Key_Enter) && ui_->ListaCC->count() == 1) {
        ui_->ListaCC->pick(0);
        BtnSelecionarClick(ui_->BtnSelecionar);
    }
}

void TFormSelecionaCC::ListaCCDblClick(QObject*)
{
    // A current row below 0 means no entry is selected, and the screen stays open.
    if (ui_->ListaCC->currentRow() >= 0) BtnSelecionarClick(ui_->BtnSelecionar);
}

bool TFormSelecionaCC::wantsBurst(QWidget*) const
{
    return true;
}

bool TFormSelecionaCC::takeBurst(const QString& text, bool enterEnded)
{
    ui_->EdtFiltro->setFocus();
    // Setting the text fires textChanged, so the list is already narrowed when the Enter below
    // counts its entries.
    ui_->EdtFiltro->setText(text);
    if (enterEnded) {
        int enter = Qt::Key_Return;
        EdtFiltroKeyDown(ui_->EdtFiltro, enter, Qt::NoModifier);
    }
    // The scan is used up here, so it is not typed a second time into the filter.
    return true;
}

bool TFormSelecionaCC::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui_->EdtFiltro && event->type() == QEvent::KeyPress) {
        auto* tecla = static_cast<QKeyEvent*>(event);
        int key = tecla->key();
        switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // The arrows move through the list while the filter keeps the keyboard.
            QCoreApplication::sendEvent(ui_->ListaCC, event);
            return true;
        default:
            plat::runGuarded([&] { EdtFiltroKeyDown(ui_->EdtFiltro, key, tecla->modifiers()); });
            // The key still goes on to the filter after the handler has seen it, so typing works
            // as usual.
            return false;
        }
    }
    return TFormPadrao::eventFilter(watched, event);
}
