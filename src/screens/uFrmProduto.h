#pragma once

#include "shell/uFrmPadrao.h"

namespace Ui { class TFormProduto; }

class TFormProduto : public TFormPadrao {
    Q_OBJECT
public:
    TFormProduto();
    ~TFormProduto() override;

private:
    std::unique_ptr<Ui::TFormProduto> ui_;
};
