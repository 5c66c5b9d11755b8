#pragma once

#include "shell/uFrmPadrao.h"

namespace Ui { class TFormSelecionaCC; }

class TFormSelecionaCC : public TFormPadrao {
    Q_OBJECT
public:
    TFormSelecionaCC();
    ~TFormSelecionaCC() override;

private:
    std::unique_ptr<Ui::TFormSelecionaCC> ui_;
};
