#include "screens/uFrmProduto.h"

#include "ui_uFrmProduto.h"

TFormProduto::TFormProduto() : ui_(std::make_unique<Ui::TFormProduto>())
{
    setObjectName(QString());  // the screen's own layout names it
    ui_->setupUi(this);
}

TFormProduto::~TFormProduto() = default;
