#pragma once
// The stock write-off screen: OP, destination cost centre and quantity of a write-off of the
// current product, confirmed, checked and sent to the server.

#include "shell/uFrmPadrao.h"

namespace Ui { class TFormBaixa; }
namespace plat { class DataSource; }

class TFormBaixa : public TFormPadrao {
    Q_OBJECT
public:
    TFormBaixa();
    ~TFormBaixa() override;

    plat::DataSource* dsCentroCusto = nullptr;  // DMDados.cdsCentroCusto
    plat::DataSource* dsBaixa = nullptr;        // DMDados.cdsBaixa; the picker's list writes through it

    void FormCreate(QObject* Sender) override;
    void BtnLimparClick(QObject* Sender);
    void PnCentroCustoClick(QObject* Sender);
    void EditQuantidadeEnter(QObject* Sender);
    void EditQuantidadeKeyPress(QObject* Sender, QChar& Key);
    void btnBaixarClick(QObject* Sender);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<Ui::TFormBaixa> ui_;
};
