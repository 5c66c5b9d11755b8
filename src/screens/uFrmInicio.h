#pragma once
// The main menu: the application's main window.

#include "platform/widgets/form.h"

namespace Ui { class TFormInicio; }

class TFormInicio : public plat::Form {
    Q_OBJECT
public:
    TFormInicio();
    ~TFormInicio() override;

    void FormCreate(QObject* Sender) override;
    void BtnSairClick(QObject* Sender);
    void BtnConfiguracoesClick(QObject* Sender);
    void BtnControleClick(QObject* Sender);
    void BtnHistoricoClick(QObject* Sender);
    // "Histórico", with the number of write-offs waiting in the queue or refused on the way.
    void AtualizarHistorico();
    // At the start: write-offs that did not leave and whose question ("Enviar sozinha...") the
    // last run never asked, because it ended first, are asked about in one box.
    void PerguntarBaixasSemResposta();

private:
    std::unique_ptr<Ui::TFormInicio> ui_;
};

// The main menu, set as it is created.
extern TFormInicio* FormInicio;
