#pragma once
// The screens' controls, found by their object names as the screens' layouts give them: the
// screens keep their widgets to themselves, and a test reaches them as `EdtOP(tela)`.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>

#include "platform/widgets/dbedit.h"
#include "platform/widgets/dblookuplistbox.h"
#include "platform/widgets/dbtext.h"
#include "screen_support.h"

namespace testsupport {

#define SCREEN_CONTROL(Type, name) \
    inline Type* name(QWidget& tela) { return find<Type>(&tela, #name); }

// Every working screen's top bar.
SCREEN_CONTROL(QFrame, pnTopo)
SCREEN_CONTROL(QPushButton, BtnVoltar)
SCREEN_CONTROL(QLabel, lbAguarde)

// The main menu.
SCREEN_CONTROL(QPushButton, BtnSair)
SCREEN_CONTROL(QPushButton, BtnConfiguracoes)
SCREEN_CONTROL(QPushButton, BtnControle)
SCREEN_CONTROL(QPushButton, BtnHistorico)

// The settings screen.
SCREEN_CONTROL(QPushButton, BtnSalvar)
SCREEN_CONTROL(QLineEdit, EditFilial)
SCREEN_CONTROL(QLineEdit, EditCC)
SCREEN_CONTROL(QLineEdit, EdtUrlServidor)
SCREEN_CONTROL(QLabel, lbUrl)
SCREEN_CONTROL(QLabel, lbUrl1)
SCREEN_CONTROL(QLabel, lbUrl2)

// The product lookup screen (Label1, Label3 and lbProduto are on the write-off screen too).
SCREEN_CONTROL(QLabel, Label1)
SCREEN_CONTROL(QLineEdit, EditProduto)
SCREEN_CONTROL(QLabel, lbProduto)
SCREEN_CONTROL(QLabel, Label3)
SCREEN_CONTROL(QLabel, lbSaldo)
SCREEN_CONTROL(QPushButton, BtnBaixar)

// The write-off screen.
SCREEN_CONTROL(QLineEdit, EdtOP)
SCREEN_CONTROL(QPushButton, BtnLimpar)
SCREEN_CONTROL(QLabel, Label2)
SCREEN_CONTROL(QFrame, PnCentroCusto)
SCREEN_CONTROL(plat::DBText, DBText1)
SCREEN_CONTROL(QLabel, Label4)
SCREEN_CONTROL(plat::DBEdit, EditQuantidade)
SCREEN_CONTROL(QPushButton, btnBaixar)

// The cost-centre picker.
SCREEN_CONTROL(QPushButton, BtnSelecionar)
SCREEN_CONTROL(QLineEdit, EdtFiltro)
SCREEN_CONTROL(plat::DBLookupListBox, ListaCC)

// The history screen.
SCREEN_CONTROL(QListWidget, ListaBaixas)
SCREEN_CONTROL(QFrame, PnEntrada)
SCREEN_CONTROL(QLabel, lbEntrada)
SCREEN_CONTROL(QScrollArea, AreaEntrada)
SCREEN_CONTROL(QLabel, lbConferencia)
SCREEN_CONTROL(QPushButton, BtnConferir)
SCREEN_CONTROL(QFrame, PnDecisao)
SCREEN_CONTROL(QPushButton, BtnGravada)
SCREEN_CONTROL(QPushButton, BtnNaoGravada)

#undef SCREEN_CONTROL

} // namespace testsupport
