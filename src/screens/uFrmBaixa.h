#pragma once

#include "shell/uFrmPadrao.h"

namespace Ui { class TFormBaixa; }

class TFormBaixa : public TFormPadrao {
    Q_OBJECT
public:
    TFormBaixa();
    ~TFormBaixa() override;

private:
    std::unique_ptr<Ui::TFormBaixa> ui_;
};
