#pragma once

#include "shell/uFrmPadrao.h"

namespace Ui { class TFormConfiguracoes; }

class TFormConfiguracoes : public TFormPadrao {
    Q_OBJECT
public:
    TFormConfiguracoes();
    ~TFormConfiguracoes() override;

private:
    std::unique_ptr<Ui::TFormConfiguracoes> ui_;
};
