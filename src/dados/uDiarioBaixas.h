#pragma once
// The write-off journal of the device. Every write-off is written here before its request goes
// out and completed with its outcome when the call ends, so that after a broken link the operator
// can tell what the server may hold. The protocol has no request key: nothing in it is ever sent
// again on its own. SQLite in WAL mode with every commit synchronous, so an entry that was written
// survives the program being killed or the battery running out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat::sqlite {
class Connection;
}

// How a write-off ended, as far as the device can know.
enum class Desfecho {
    Enviando,    // written, the request on its way; an earlier run that died here left it open
    Gravada,     // the server answered "OK"
    Recusada,    // the server answered something else (its text is kept)
    NaoEnviada,  // no connection, or the request did not go out in full
    Incerta,     // sent in full, and no complete, readable answer came back
    NaFila,      // not sent; the operator asked that it go by itself when the link returns
};

// What the operator found out about an uncertain write-off afterwards.
enum class Decisao { Nenhuma, Gravada, NaoGravada };

struct EntradaBaixa {
    int64_t id = 0;              // the journal's own row number
    // The write-off's identity, a UUID version 7 given when it is journaled; the same id on the
    // collector, on the server that honours ids and in both exports. Empty for an entry written
    // before the journal kept ids: such an entry never had one on the wire.
    std::string identificador;
    std::string coletor;         // the collector that made it (settings key "Coletor", else the host name)
    // Whether its request carried the identity (the server had said it honours them): only
    // then may an uncertain one be sent again.
    bool comIdentificador = false;
    // Refused by the server when the queue sent it, and the operator has not opened the history
    // since.
    bool aviso = false;
    int64_t instante = 0;        // seconds since the epoch
    std::string momento;         // local time, "AAAA-MM-DD HH:MM:SS"
    int32_t filial = 0;
    std::string produto;         // the product's code
    std::string descricao;
    std::string unidade;
    std::string politica;
    double quantidade = 0;
    std::string destino;         // destination cost centre
    std::string destinoDescricao;
    std::string op;
    std::string ccEstoque;
    std::string servidor;        // "URLServer" at the time
    std::optional<double> saldoAntes;  // the balance the write-off was checked against
    Desfecho desfecho = Desfecho::Enviando;
    std::string resposta;        // the server's text when it refused
    std::string concluidaEm;     // local time the outcome was written
    Decisao decisao = Decisao::Nenhuma;
    std::string decididaEm;      // local time of the operator's decision
};

// Entries older than `dias` days go, and the oldest beyond `entradas`, when the journal opens.
struct LimitesDiario {
    int dias = 90;
    int64_t entradas = 100000;
};

class DiarioBaixas {
public:
    using Relogio = std::function<int64_t()>;  // seconds since the epoch

    // Opens the journal, creating it and its folder on first use. Entries that an earlier run left
    // open become Incerta (its request may have gone out), and the journal is trimmed to its
    // limits. Throws plat::Error when it cannot be opened.
    static std::unique_ptr<DiarioBaixas> abrir(const std::string& arquivo, LimitesDiario limites = {},
                                               Relogio relogio = {});
    // Opens the journal `abrir` opened once more, for another thread (a connection is used by one
    // thread at a time): without its upkeep, so an entry on its way stays so. Throws plat::Error
    // when it cannot be opened.
    static std::unique_ptr<DiarioBaixas> abrirOutraConexao(const std::string& arquivo);
    // Opens an existing journal to read it as it is; nullptr when there is none.
    static std::unique_ptr<DiarioBaixas> abrirParaLeitura(const std::string& arquivo);
    ~DiarioBaixas();
    DiarioBaixas(const DiarioBaixas&) = delete;
    DiarioBaixas& operator=(const DiarioBaixas&) = delete;

    // Writes a new entry with the current time and the outcome Enviando (and a new identity when
    // the entry has none); returns its row number.
    // Throws plat::Error when it cannot be written.
    int64_t registrar(EntradaBaixa entrada);
    // Adds the outcome to an entry, and whether its request carried the id when that is given
    // (the call decides it at the last moment). Throws plat::Error when it cannot be written.
    void concluir(int64_t id, Desfecho desfecho, const std::string& resposta = {},
                  std::optional<bool> comIdentificador = std::nullopt);
    // Keeps the operator's decision beside the original outcome of an uncertain entry; false
    // when the entry is no longer uncertain (the queue settled it meanwhile).
    bool decidir(int64_t id, Decisao decisao);

    // --- The queue: write-offs sent again by themselves --------------------------------------
    // A "Não enviada" entry waits in the queue; false when it is no longer "Não enviada".
    bool enfileirar(int64_t id);
    // The operator answered No to the queue's question: the entry stays "Não enviada".
    void semFila(int64_t id);
    // "Não enviada" entries whose question was never answered (the program ended first), oldest
    // first: the next start asks about them.
    std::vector<int64_t> semResposta() const;
    // The oldest entry to send now: one in the queue, or an uncertain one not decided whose
    // request carried its id, when `honraIds` says its server honours ids.
    std::optional<EntradaBaixa> proximaParaEnviar(const std::function<bool(const std::string&)>& honraIds) const;
    // Before the queue sends it: on its way (an earlier run that died here left it uncertain), and
    // whether its request carries the id.
    void marcarEnviando(int64_t id, bool comIdentificador);
    // How the queue's sending ended; a refusal is marked for the operator.
    void concluirPelaFila(int64_t id, Desfecho desfecho, const std::string& resposta = {});
    // Entries waiting (in the queue, on their way, or uncertain and sent again by themselves), and
    // refused on the way and not yet seen.
    int64_t pendentes() const;
    // Entries waiting, as above, without the refusals.
    int64_t aguardando() const;
    // The newest entry of the product that waits, as above.
    std::optional<EntradaBaixa> aguardando(const std::string& produto) const;
    // The operator has seen the history: refusals on the way no longer count.
    void avisosVistos();

    // Every entry, newest first.
    std::vector<EntradaBaixa> listar() const;
    // Entries made on the UTC date "AAAA-MM-DD" and later (all for an empty date), oldest first:
    // the days of the export's times, and of the stock server's --desde.
    std::vector<EntradaBaixa> desde(const std::string& data) const;
    std::optional<EntradaBaixa> entrada(int64_t id) const;
    // Whether an uncertain write-off of the product, not yet decided, was made within `segundos`.
    bool temIncerta(const std::string& produto, int64_t segundos = 24 * 3600) const;

private:
    DiarioBaixas(std::unique_ptr<plat::sqlite::Connection> db, Relogio relogio);
    int64_t agora() const;
    std::string horaLocal(int64_t instante) const;
    std::vector<EntradaBaixa> consultar(const std::string& onde, const std::string& texto, int64_t numero) const;

    std::unique_ptr<plat::sqlite::Connection> db_;
    Relogio relogio_;
    bool versao1_ = false;  // a journal read as it is, from before the write-offs had ids
};

// "<user data folder>/Dravino/baixas.db": $XDG_DATA_HOME, else ~/.local/share.
std::string CaminhoDiario();
// True when the journal's file is there. A plain stat: this runs at every start, before the main
// menu, and std::filesystem would bring its pages of the C++ library into memory for it.
bool DiarioExiste();

// The outcome and the decision as the screens and the export name them.
std::string NomeDesfecho(Desfecho desfecho);
std::string NomeDecisao(Decisao decisao);
// "AAAA-MM-DD HH:MM:SS" as "DD/MM/AAAA HH:MM:SS"; other text unchanged.
std::string DataHoraBrasil(const std::string& momento);

// The entries as CSV for a spreadsheet: UTF-8 with its byte order mark, ";" between fields, a
// header row, CR LF line ends. Made to pair with the stock server's export: the same column names
// for the same facts, times in UTC ("AAAA-MM-DD HH:MM:SS", columns named "_utc"), numbers with a
// decimal comma whatever the device's locale.
std::string CsvBaixas(const std::vector<EntradaBaixa>& entradas);

// Writes the journal's entries from the date "AAAA-MM-DD" on (all for an empty date) into
// `arquivo` as CSV. False with `erro` set when the date is not valid or the file cannot be
// written; a device without a journal gives the header row alone.
bool ExportarBaixas(const std::string& arquivo, const std::string& data, std::string& erro);
