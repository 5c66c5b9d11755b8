#include "screens/uFrmBaixa.h"

#include "ui_uFrmBaixa.h"

TFormBaixa::TFormBaixa() : ui_(std::make_unique<Ui::TFormBaixa>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
}

TFormBaixa::~TFormBaixa() = default;
