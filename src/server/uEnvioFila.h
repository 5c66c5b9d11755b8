#pragma once
// The queue of write-offs sent again by themselves. Write-offs that did not leave and that the
// operator put in the queue ("Na fila"), and uncertain ones whose request carried their id when
// their server honours ids, are sent one at a time, oldest first, to the server they were made
// for (its base URL in the entry, whatever "URLServer" says now), in the background: the
// exchanges run on a thread of their own, one after another without going back to the screens'
// thread, never at the same time as the operator's call (which goes first), and show no box. While the server cannot be reached the pauses grow. Each entry ends in the
// journal as it ended on the server. An entry whose server has not been heard from in this run
// (the collector was restarted) goes after a look at a balance there, which tells whether the
// server still honours ids; the queue starts with the program and needs no lookup of the operator.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "server/uDiarioBaixas.h"

class TDMDados;

class TEnvioFila : public QObject {
    Q_OBJECT
public:
    // The pauses: before the first look, after a failure (doubled at each one up to `maxima`),
    // and between looks while nothing waits.
    struct Pausas {
        std::chrono::milliseconds inicial{3000};
        std::chrono::milliseconds falha{5000};
        std::chrono::milliseconds maxima{300000};
        std::chrono::milliseconds ociosa{30000};
    };
    static Pausas& pausas();

    explicit TEnvioFila(TDMDados& dm, QObject* owner = nullptr);
    ~TEnvioFila() override;

    // Looks for something to send soon (a write-off was queued, the link may be back).
    void Acordar();
    // Entries waiting and entries refused on the way not yet seen (the main menu shows them).
    int64_t Pendentes();
    // Entries that wait to be sent (in the queue, on their way, or uncertain and sent again).
    int64_t Aguardando();
    // True while the queue is sending (one entry after another, until none is left or one fails).
    bool Enviando() const { return trabalho_ != nullptr; }

signals:
    // The journal changed: the counts may have.
    void Mudou();

private:
    struct Trabalho;
    // A count of the journal's; 0 without a journal or when it cannot be read.
    int64_t Contar(int64_t (DiarioBaixas::*contagem)() const);
    void Passo();
    // On the sending thread: the entries one after another, through a journal connection of its
    // own, until none is left, one fails or the queue stops.
    void Enviar(Trabalho& t);
    void Terminou();
    void Agendar(std::chrono::milliseconds pausa);

    TDMDados& dm_;
    QTimer relogio_;
    std::chrono::milliseconds pausaFalha_;
    std::unique_ptr<Trabalho> trabalho_;
    std::unique_ptr<DiarioBaixas> diarioEnvio_;  // used by the sending thread alone
};

// The one queue, set as it is created (none in a run without it).
extern TEnvioFila* EnvioFila;
