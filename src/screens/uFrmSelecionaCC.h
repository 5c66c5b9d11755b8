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
    // Typed or scanned text in the filter narrows the list; Enter with one entry left selects it.
    void EdtFiltroChange(QObject* Sender);
    void EdtFiltroKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    // A double tap on an entry selects it as "Selecionar" does.
    void ListaCCDblClick(QObject* Sender);

    // A scan goes to the filter in place of what it held.
    bool wantsBurst(QWidget* focus) const override;
    bool takeBurst(const QString& text, bool enterEnded) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<Ui::TFormSelecionaCC> ui_;
};
