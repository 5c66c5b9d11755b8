#pragma once
// The cost-centre picker: lists the cost centres and writes the one picked into the write-off row.

#include "shell/uFrmPadrao.h"

#include <QPointer>

namespace Ui { class TFormSelecionaCC; }
namespace plat { class DataSource; }

class TFormSelecionaCC : public TFormPadrao {
    Q_OBJECT
public:
    // The pick is written into the field "CC_CODIGO" of the current row of `baixa`.
    explicit TFormSelecionaCC(plat::DataSource* baixa);
    ~TFormSelecionaCC() override;

    plat::DataSource* dsCC = nullptr;  // DMDados.cdsCentroCusto

    void BtnSelecionarClick(QObject* Sender);

private:
    std::unique_ptr<Ui::TFormSelecionaCC> ui_;
};
