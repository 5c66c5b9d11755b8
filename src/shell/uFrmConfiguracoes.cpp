#include "shell/uFrmConfiguracoes.h"

#include "ui_uFrmConfiguracoes.h"

TFormConfiguracoes::TFormConfiguracoes() : ui_(std::make_unique<Ui::TFormConfiguracoes>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
}

TFormConfiguracoes::~TFormConfiguracoes() = default;
