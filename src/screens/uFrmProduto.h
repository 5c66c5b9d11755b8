#pragma once
// The product lookup screen: the operator scans a code, sees the product's description and
// balance, and opens the stock write-off for it.

#include "shell/uFrmPadrao.h"

namespace Ui { class TFormProduto; }

class TFormProduto : public TFormPadrao {
    Q_OBJECT
public:
    TFormProduto();
    ~TFormProduto() override;

    void FormCreate(QObject* Sender) override;
    void FormActivate(QObject* Sender) override;
    // A typed character on its way into the code field; the handler may replace it.
    void EditProdutoKeyPress(QObject* Sender, QChar& Key);
    // A key pressed in the code field (Qt key code and modifiers); it passes on unchanged.
    void EditProdutoKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void BtnBaixarClick(QObject* Sender);

    // A scan goes to the code field whichever control holds the focus.
    bool wantsBurst(QWidget* focus) const override;
    bool takeBurst(const QString& text, bool enterEnded) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void MostrarSaldo();
    // The balance grows with a display taller than the design, and stays on the display.
    void AjustarSaldo();

    std::unique_ptr<Ui::TFormProduto> ui_;
    bool reenviando_ = false;  // the replaced key is on its way to the field
};
