#pragma once
// The history screen: the write-offs kept in the device's journal, newest first. Tapping one
// shows it whole; for an uncertain one the operator checks the current balance ("Conferir") and
// marks whether the server recorded it.

#include "shell/uFrmPadrao.h"

#include "dados/uDiarioBaixas.h"

namespace Ui { class TFormHistorico; }

class TFormHistorico : public TFormPadrao {
    Q_OBJECT
public:
    TFormHistorico();
    ~TFormHistorico() override;

    void FormCreate(QObject* Sender) override;
    // In an entry, "Voltar" goes back to the list; in the list it closes the screen.
    void BtnVoltarClick(QObject* Sender) override;
    void ListaBaixasClick(QObject* Sender);
    void BtnConferirClick(QObject* Sender);
    void BtnGravadaClick(QObject* Sender);
    void BtnNaoGravadaClick(QObject* Sender);

private:
    void Listar();
    // The list and the entry shown read again from the journal.
    void Atualizar();
    void Mostrar(const EntradaBaixa& entrada);
    void Decidir(Decisao decisao);

    std::unique_ptr<Ui::TFormHistorico> ui_;
    EntradaBaixa atual_;  // the entry shown
};

// One entry of the list, on three lines: time and outcome; quantity and product; destination and OP.
std::string LinhaHistorico(const EntradaBaixa& entrada);
// The entry whole, one item a line.
std::string TextoEntrada(const EntradaBaixa& entrada);
