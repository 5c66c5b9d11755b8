#pragma once
// The cost-centre picker: lists the cost centres and writes the one picked into the write-off row.

#include "shell/uFrmPadrao.h"

#include <QPointer>

namespace Ui { class TFormSelecionaCC; }
namespace plat {
class DataSource;
class DBLookupListBox;
} // namespace plat

class TFormSelecionaCC : public TFormPadrao {
    Q_OBJECT
public:
    TFormSelecionaCC();
    ~TFormSelecionaCC() override;

    QPushButton* BtnSelecionar = nullptr;
    plat::DBLookupListBox* ListaCC = nullptr;
    plat::DataSource* dsCC = nullptr;  // DMDados.cdsCentroCusto

    void BtnSelecionarClick(QObject* Sender);

private:
    std::unique_ptr<Ui::TFormSelecionaCC> ui_;
};

// The write-off screen's data source "dsBaixa" (FormBaixa.dsBaixa), or none when no write-off
// screen is open.
plat::DataSource* FormBaixaDsBaixa();
