#include "screens/uFrmSelecionaCC.h"

#include "ui_uFrmSelecionaCC.h"

TFormSelecionaCC::TFormSelecionaCC() : ui_(std::make_unique<Ui::TFormSelecionaCC>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
}

TFormSelecionaCC::~TFormSelecionaCC() = default;
