#pragma once
// The common frame of the working screens: background, top bar with the back button, a
// stay-on-top window fitted to the display at creation.

#include "platform/widgets/form.h"

#include <QFont>
#include <QFrame>
#include <QPushButton>

namespace Ui { class TFormPadrao; }

class TFormPadrao : public plat::Form {
    Q_OBJECT
public:
    explicit TFormPadrao();
    ~TFormPadrao() override;

    void FormCreate(QObject* Sender) override;
    virtual void BtnVoltarClick(QObject* Sender);

protected:
    // The top bar's back button, for the tab order and focus rules of each screen.
    QPushButton* BotaoVoltar() const;

private:
    std::unique_ptr<Ui::TFormPadrao> uiPadrao_;
};

// The busy sign of the screen the operator is looking at: "Aguarde..." in its top bar from the
// start of a server call (true) to its end (false).
void MostrarAguarde(bool ocupado);

// Arial at a character height in pixels, as the screens ask for it.
inline QFont FonteArial(int pixels, bool negrito = false)
{
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(pixels);
    f.setBold(negrito);
    return f;
}

// The base screen's background colour, shared by its top bar.
inline const QColor kCorPadrao{0xAE, 0xD7, 0xFF};
