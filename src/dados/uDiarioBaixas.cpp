// The write-off journal: its SQLite store, its limits and its export.

#include "dados/uDiarioBaixas.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "platform/atomic_file.h"
#include "base/calendar_date.h"
#include "base/error.h"
#include "base/percent.h"
#include "platform/uuid.h"
#include "base/sqlite.h"
#include "base/stock_protocol.h"

namespace {

struct NomeDe {
    Desfecho desfecho;
    const char* codigo;  // as stored
    const char* nome;    // as shown
};

const NomeDe kDesfechos[] = {
    {Desfecho::Enviando, "enviando", "Enviando"},
    {Desfecho::Gravada, "gravada", "Gravada"},
    {Desfecho::Recusada, "recusada", "Recusada"},
    {Desfecho::NaoEnviada, "nao_enviada", "Não enviada"},
    {Desfecho::Incerta, "incerta", "Incerta"},
    {Desfecho::NaFila, "na_fila", "Na fila"},
};

const char* codigoDesfecho(Desfecho d)
{
    for (const auto& n : kDesfechos)
        if (n.desfecho == d) return n.codigo;
    return "incerta";
}

Desfecho desfechoDoCodigo(const std::string& codigo)
{
    for (const auto& n : kDesfechos)
        if (codigo == n.codigo) return n.desfecho;
    return Desfecho::Incerta;  // nothing unreadable passes for a known outcome
}

const char* codigoDecisao(Decisao d)
{
    switch (d) {
    case Decisao::Gravada: return "gravada";
    case Decisao::NaoGravada: return "nao_gravada";
    case Decisao::Nenhuma: break;
    }
    return nullptr;
}

Decisao decisaoDoCodigo(const std::string& codigo)
{
    if (codigo == "gravada") return Decisao::Gravada;
    if (codigo == "nao_gravada") return Decisao::NaoGravada;
    return Decisao::Nenhuma;
}

const char* const kEsquema = R"(
CREATE TABLE IF NOT EXISTS baixas (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instante INTEGER NOT NULL,
  momento TEXT NOT NULL,
  filial INTEGER NOT NULL,
  produto TEXT NOT NULL,
  descricao TEXT NOT NULL,
  unidade TEXT NOT NULL,
  politica TEXT NOT NULL,
  quantidade REAL NOT NULL,
  destino TEXT NOT NULL,
  destino_descricao TEXT NOT NULL,
  op TEXT NOT NULL,
  cc_estoque TEXT NOT NULL,
  servidor TEXT NOT NULL,
  saldo_antes REAL,
  desfecho TEXT NOT NULL,
  resposta TEXT NOT NULL DEFAULT '',
  concluida_em TEXT NOT NULL DEFAULT '',
  decisao TEXT,
  decidida_em TEXT NOT NULL DEFAULT '',
  identificador TEXT NOT NULL DEFAULT '',
  coletor TEXT NOT NULL DEFAULT '',
  com_identificador INTEGER NOT NULL DEFAULT 0,
  aviso INTEGER NOT NULL DEFAULT 0,
  pergunta_fila INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS baixas_produto ON baixas (produto, instante);
CREATE INDEX IF NOT EXISTS baixas_desfecho ON baixas (desfecho);
)";

// Version 2 gave every write-off its identity and the collector's name. A journal of version 1
// gets both columns empty for its entries: they were sent without an id, and an id made up now
// would let a server that honours ids take one of them, sent again, for a new write-off.
constexpr int kVersaoEsquema = 3;
const char* const kMigracaoV2 =
    "ALTER TABLE baixas ADD COLUMN identificador TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE baixas ADD COLUMN coletor TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE baixas ADD COLUMN com_identificador INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE baixas ADD COLUMN aviso INTEGER NOT NULL DEFAULT 0;";
// Version 3 keeps, for a write-off that did not leave, that the operator has not yet answered
// whether it goes by itself (the program ended at the error box before the question came).
const char* const kMigracaoV3 = "ALTER TABLE baixas ADD COLUMN pergunta_fila INTEGER NOT NULL DEFAULT 0";
const char* const kIndiceIdentificador =
    "CREATE UNIQUE INDEX IF NOT EXISTS baixas_identificador ON baixas (identificador) WHERE identificador <> ''";

const char* const kColunas =
    "id, instante, momento, filial, produto, descricao, unidade, politica, quantidade, destino, "
    "destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho, resposta, concluida_em, "
    "decisao, decidida_em, identificador, coletor, com_identificador, aviso";
// The same for a journal of version 1, read as it is.
const char* const kColunasV1 =
    "id, instante, momento, filial, produto, descricao, unidade, politica, quantidade, destino, "
    "destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho, resposta, concluida_em, "
    "decisao, decidida_em, '', '', 0, 0";

bool temColuna(plat::sqlite::Connection& db, const char* coluna)
{
    try {
        db.exec((std::string("SELECT ") + coluna + " FROM baixas LIMIT 0").c_str());
        return true;
    } catch (const plat::sqlite::Error&) {
        return false;
    }
}

EntradaBaixa lerEntrada(const plat::sqlite::Statement& c)
{
    EntradaBaixa e;
    e.id = c.integer(0);
    e.instante = c.integer(1);
    e.momento = c.text(2);
    e.filial = static_cast<int32_t>(c.integer(3));
    e.produto = c.text(4);
    e.descricao = c.text(5);
    e.unidade = c.text(6);
    e.politica = c.text(7);
    e.quantidade = c.real(8).value_or(0);
    e.destino = c.text(9);
    e.destinoDescricao = c.text(10);
    e.op = c.text(11);
    e.ccEstoque = c.text(12);
    e.servidor = c.text(13);
    e.saldoAntes = c.real(14);
    e.desfecho = desfechoDoCodigo(c.text(15));
    e.resposta = c.text(16);
    e.concluidaEm = c.text(17);
    e.decisao = decisaoDoCodigo(c.text(18));
    e.decididaEm = c.text(19);
    e.identificador = c.text(20);
    e.coletor = c.text(21);
    e.comIdentificador = c.integer(22) != 0;
    e.aviso = c.integer(23) != 0;
    return e;
}

// The journal's connection; the library is opened with the first journal, at the first write-off
// or the first look at the history, not at the start: until then its pages would only take memory.
std::unique_ptr<plat::sqlite::Connection> abrirBanco(const std::string& arquivo, int modo)
{
    const plat::sqlite::Api* api = plat::sqlite::loadedSqlite();
    if (!api) throw plat::Error("Cannot open " + arquivo + ": libsqlite3.so.0 cannot be loaded");
    try {
        return std::make_unique<plat::sqlite::Connection>(*api, arquivo, modo, 2000);
    } catch (const plat::sqlite::Error& e) {
        throw plat::sqlite::Error("Cannot open " + arquivo + ": " + e.what(), e.code());
    }
}

} // namespace

namespace {

void campoCsv(std::string& linha, const std::string& campo)
{
    if (campo.find_first_of(";\"\r\n") == std::string::npos) {
        linha += campo;
        return;
    }
    linha += '"';
    for (char c : campo) {
        if (c == '"') linha += '"';
        linha += c;
    }
    linha += '"';
}

// A text cell that begins with "=", "+", "-", "@", a tab or a CR is a formula to a spreadsheet: a
// leading "'" makes it text again. Numbers and the journal's own words never get one.
std::string textoPlanilha(std::string texto)
{
    if (!texto.empty() && std::string_view("=+-@\t\r").find(texto.front()) != std::string_view::npos)
        texto.insert(texto.begin(), '\'');
    return texto;
}

void linhaCsv(std::string& csv, const std::vector<std::string>& campos)
{
    for (std::size_t i = 0; i < campos.size(); ++i) {
        if (i > 0) csv += ';';
        campoCsv(csv, campos[i]);
    }
    csv += "\r\n";
}

} // namespace

DiarioBaixas::DiarioBaixas(std::unique_ptr<plat::sqlite::Connection> db, Relogio relogio)
    : db_(std::move(db)), relogio_(std::move(relogio))
{
}

DiarioBaixas::~DiarioBaixas() = default;

std::unique_ptr<DiarioBaixas> DiarioBaixas::abrir(const std::string& arquivo, LimitesDiario limites, Relogio relogio)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(arquivo).parent_path(), ec);
    std::unique_ptr<DiarioBaixas> d(
        new DiarioBaixas(abrirBanco(arquivo, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), std::move(relogio)));
    // WAL with synchronous FULL: a commit that returned is on the disk.
    d->db_->exec("PRAGMA journal_mode=WAL");
    d->db_->exec("PRAGMA synchronous=FULL");
    const int64_t agora = d->agora();
    const std::string hora = d->horaLocal(agora);
    plat::sqlite::WriteTransaction t(*d->db_);
    d->db_->exec(kEsquema);
    if (!temColuna(*d->db_, "identificador")) d->db_->exec(kMigracaoV2);
    if (!temColuna(*d->db_, "pergunta_fila")) d->db_->exec(kMigracaoV3);
    d->db_->exec(kIndiceIdentificador);
    d->db_->exec(("PRAGMA user_version = " + std::to_string(kVersaoEsquema)).c_str());
    // An entry still on its way was left by a run that ended during its call: its request may
    // have reached the server.
    d->db_->prepare("UPDATE baixas SET desfecho = 'incerta', concluida_em = ?1 WHERE desfecho = 'enviando'")
        .bind(1, hora)
        .run();
    d->db_->prepare("DELETE FROM baixas WHERE instante < ?1")
        .bind(1, agora - static_cast<int64_t>(limites.dias) * 24 * 3600)
        .run();
    d->db_->prepare("DELETE FROM baixas WHERE id <= (SELECT id FROM baixas ORDER BY id DESC LIMIT 1 OFFSET ?1)")
        .bind(1, limites.entradas)
        .run();
    t.commit();
    return d;
}

std::unique_ptr<DiarioBaixas> DiarioBaixas::abrirOutraConexao(const std::string& arquivo)
{
    std::unique_ptr<DiarioBaixas> d(new DiarioBaixas(abrirBanco(arquivo, SQLITE_OPEN_READWRITE), {}));
    d->db_->exec("PRAGMA synchronous=FULL");  // per connection; WAL stays with the file
    return d;
}

std::unique_ptr<DiarioBaixas> DiarioBaixas::abrirParaLeitura(const std::string& arquivo)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(arquivo, ec)) return nullptr;
    // Read-only: the office may export a journal it may not write, and the export changes nothing.
    std::unique_ptr<DiarioBaixas> d(new DiarioBaixas(abrirBanco(arquivo, SQLITE_OPEN_READONLY), {}));
    try {
        d->db_->exec("SELECT 1 FROM sqlite_master LIMIT 1");
        d->versao1_ = !temColuna(*d->db_, "identificador");
        return d;
    } catch (const plat::sqlite::Error&) {
    }
    // A journal kept in WAL mode is read through its -shm file, which a reader without write
    // access to the folder cannot make. With no -wal beside it (the collector is not running and
    // left nothing unsaved) the file alone is the whole journal, and is read as it is.
    if (std::filesystem::file_size(arquivo + "-wal", ec) > 0 && !ec) return d;
    std::string uri = "file:";
    plat::appendPercentEncoded(uri, arquivo, [](char c) { return c != '%' && c != '?' && c != '#'; });
    d.reset(new DiarioBaixas(abrirBanco(uri + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI), {}));
    d->versao1_ = !temColuna(*d->db_, "identificador");
    return d;
}

int64_t DiarioBaixas::agora() const
{
    if (relogio_) return relogio_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// "AAAA-MM-DD HH:MM:SS" of an instant, in the device's local time or in UTC (`converte`).
std::string momentoTexto(int64_t instante, std::tm* (*converte)(const std::time_t*, std::tm*))
{
    const std::time_t t = static_cast<std::time_t>(instante);
    std::tm partes{};
    converte(&t, &partes);
    char texto[32];
    std::strftime(texto, sizeof texto, "%Y-%m-%d %H:%M:%S", &partes);
    return texto;
}

} // namespace

std::string DiarioBaixas::horaLocal(int64_t instante) const
{
    return momentoTexto(instante, localtime_r);
}

int64_t DiarioBaixas::registrar(EntradaBaixa e)
{
    e.instante = agora();
    e.momento = horaLocal(e.instante);
    if (e.identificador.empty()) e.identificador = plat::newUuidV7Text();
    auto c = db_->prepare(
              "INSERT INTO baixas (instante, momento, filial, produto, descricao, unidade, politica, quantidade, "
              "destino, destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho, identificador, coletor, "
              "com_identificador) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'enviando', ?15, ?16, ?17)");
    c.bind(1, e.instante).bind(2, e.momento).bind(3, e.filial).bind(4, e.produto).bind(5, e.descricao);
    c.bind(6, e.unidade).bind(7, e.politica).bindReal(8, e.quantidade).bind(9, e.destino);
    c.bind(10, e.destinoDescricao).bind(11, e.op).bind(12, e.ccEstoque).bind(13, e.servidor);
    c.bindReal(14, e.saldoAntes).bind(15, e.identificador).bind(16, e.coletor).bind(17, e.comIdentificador ? 1 : 0);
    c.run();
    return db_->lastInsertRowid();
}

void DiarioBaixas::concluir(int64_t id, Desfecho desfecho, const std::string& resposta,
                            std::optional<bool> comIdentificador)
{
    // A write-off that did not leave waits for the operator's answer to the queue's question
    // until it is given (enfileirar, semFila).
    auto c = db_->prepare("UPDATE baixas SET desfecho = ?1, resposta = ?2, concluida_em = ?3, "
                          "com_identificador = COALESCE(?5, com_identificador), "
                          "pergunta_fila = (?1 = 'nao_enviada') WHERE id = ?4");
    c.bind(1, codigoDesfecho(desfecho)).bind(2, resposta).bind(3, horaLocal(agora())).bind(4, id);
    if (comIdentificador) c.bind(5, *comIdentificador ? 1 : 0);
    else c.bindNull(5);
    c.run();
}

bool DiarioBaixas::decidir(int64_t id, Decisao decisao)
{
    // Only an uncertain entry is checked by the operator: one the queue has settled since the
    // screen showed it keeps the server's word.
    auto c = db_->prepare("UPDATE baixas SET decisao = ?1, decidida_em = ?2 WHERE id = ?3 AND desfecho = 'incerta'");
    if (const char* codigo = codigoDecisao(decisao)) c.bind(1, codigo);
    else c.bindNull(1);
    c.bind(2, decisao == Decisao::Nenhuma ? std::string() : horaLocal(agora())).bind(3, id).run();
    return db_->changes() > 0;
}

bool DiarioBaixas::enfileirar(int64_t id)
{
    db_->prepare("UPDATE baixas SET desfecho = 'na_fila', pergunta_fila = 0 WHERE id = ?1 AND desfecho = 'nao_enviada'")
        .bind(1, id)
        .run();
    const auto e = entrada(id);
    return e && e->desfecho == Desfecho::NaFila;
}

void DiarioBaixas::semFila(int64_t id)
{
    db_->prepare("UPDATE baixas SET pergunta_fila = 0 WHERE id = ?1").bind(1, id).run();
}

std::vector<int64_t> DiarioBaixas::semResposta() const
{
    auto c = db_->prepare("SELECT id FROM baixas WHERE desfecho = 'nao_enviada' AND pergunta_fila = 1 ORDER BY id");
    std::vector<int64_t> r;
    while (c.step()) r.push_back(c.integer(0));
    return r;
}

// The queue's conditions, written once (macros, so each statement stays one literal).
// An uncertain entry the queue sends again by itself: its request carried its id, and the
// operator has not checked it.
#define SQL_INCERTA_COM_ID "(desfecho = 'incerta' AND com_identificador = 1 AND decisao IS NULL AND identificador <> '')"
// Entries that wait to be sent: in the queue, on their way, uncertain and sent again by themselves.
#define SQL_AGUARDA "(desfecho IN ('na_fila', 'enviando') OR " SQL_INCERTA_COM_ID ")"

std::optional<EntradaBaixa> DiarioBaixas::proximaParaEnviar(
    const std::function<bool(const std::string&)>& honraIds) const
{
    // The oldest in the queue, and the oldest uncertain one whose server honours ids (few: an
    // uncertain write-off is rare); each found through the outcome's index, whatever the
    // journal's length.
    std::vector<EntradaBaixa> naFila = consultar("WHERE desfecho = 'na_fila' ORDER BY id LIMIT 1", {}, 0);
    std::optional<EntradaBaixa> r;
    if (!naFila.empty()) r = std::move(naFila.front());
    for (EntradaBaixa& e : consultar("WHERE " SQL_INCERTA_COM_ID " AND id < ?2 ORDER BY id",
                                     {}, r ? r->id : INT64_MAX)) {
        if (honraIds(e.servidor)) return std::move(e);
    }
    return r;
}

void DiarioBaixas::marcarEnviando(int64_t id, bool comIdentificador)
{
    db_->prepare("UPDATE baixas SET desfecho = 'enviando', com_identificador = MAX(com_identificador, ?1) WHERE id = ?2")
        .bind(1, comIdentificador ? 1 : 0)
        .bind(2, id)
        .run();
}

void DiarioBaixas::concluirPelaFila(int64_t id, Desfecho desfecho, const std::string& resposta)
{
    concluir(id, desfecho, resposta);
    if (desfecho == Desfecho::Recusada) db_->prepare("UPDATE baixas SET aviso = 1 WHERE id = ?1").bind(1, id).run();
}

int64_t DiarioBaixas::pendentes() const
{
    // Only a refusal on the way is marked (aviso): the outcome's index finds them all.
    auto c = db_->prepare("SELECT COUNT(*) FROM baixas WHERE " SQL_AGUARDA " OR (desfecho = 'recusada' AND aviso = 1)");
    return c.step() ? c.integer(0) : 0;
}

int64_t DiarioBaixas::aguardando() const
{
    auto c = db_->prepare("SELECT COUNT(*) FROM baixas WHERE " SQL_AGUARDA);
    return c.step() ? c.integer(0) : 0;
}

std::optional<EntradaBaixa> DiarioBaixas::aguardando(const std::string& produto) const
{
    std::vector<EntradaBaixa> r = consultar("WHERE produto = ?1 AND " SQL_AGUARDA " ORDER BY id DESC LIMIT 1", produto, 0);
    if (r.empty()) return std::nullopt;
    return std::move(r.front());
}

void DiarioBaixas::avisosVistos()
{
    db_->exec("UPDATE baixas SET aviso = 0 WHERE aviso = 1");
}

std::vector<EntradaBaixa> DiarioBaixas::consultar(const std::string& onde, const std::string& texto,
                                                  int64_t numero) const
{
    auto c = db_->prepare(std::string("SELECT ") + (versao1_ ? kColunasV1 : kColunas) + " FROM baixas " + onde);
    if (onde.find("?1") != std::string::npos) c.bind(1, texto);
    if (onde.find("?2") != std::string::npos) c.bind(2, numero);
    std::vector<EntradaBaixa> r;
    while (c.step()) r.push_back(lerEntrada(c));
    return r;
}

std::vector<EntradaBaixa> DiarioBaixas::listar() const
{
    return consultar("ORDER BY id DESC", {}, 0);
}

std::vector<EntradaBaixa> DiarioBaixas::desde(const std::string& data) const
{
    if (data.empty()) return consultar("ORDER BY id", {}, 0);
    std::tm tm{};
    strptime(data.c_str(), "%Y-%m-%d", &tm);
    return consultar("WHERE instante >= ?2 ORDER BY id", {}, static_cast<int64_t>(timegm(&tm)));
}

std::optional<EntradaBaixa> DiarioBaixas::entrada(int64_t id) const
{
    auto r = consultar("WHERE id = ?2", {}, id);
    if (r.empty()) return std::nullopt;
    return r.front();
}

bool DiarioBaixas::temIncerta(const std::string& produto, int64_t segundos) const
{
    return !consultar("WHERE produto = ?1 AND instante >= ?2 AND desfecho = 'incerta' AND decisao IS NULL LIMIT 1",
                      produto, agora() - segundos)
                .empty();
}

std::string CaminhoDiario()
{
    std::string base;
    const char* dados = std::getenv("XDG_DATA_HOME");
    if (dados && dados[0] == '/') {
        base = dados;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/Dravino/baixas.db";
}

bool DiarioExiste()
{
    struct stat st {};
    return ::stat(CaminhoDiario().c_str(), &st) == 0;
}

std::string NomeDesfecho(Desfecho desfecho)
{
    for (const auto& n : kDesfechos)
        if (n.desfecho == desfecho) return n.nome;
    return {};
}

std::string NomeDecisao(Decisao decisao)
{
    switch (decisao) {
    case Decisao::Gravada: return "Gravada";
    case Decisao::NaoGravada: return "Não gravada";
    case Decisao::Nenhuma: break;
    }
    return {};
}

std::string DataHoraBrasil(const std::string& momento)
{
    if (momento.size() < 10 || momento[4] != '-' || momento[7] != '-') return momento;
    return momento.substr(8, 2) + "/" + momento.substr(5, 2) + "/" + momento.substr(0, 4) + momento.substr(10);
}

namespace {

std::string utc(int64_t instante)
{
    return momentoTexto(instante, gmtime_r);
}

// A local time the journal wrote ("AAAA-MM-DD HH:MM:SS") in UTC; empty stays empty.
std::string localParaUtc(const std::string& momento)
{
    std::tm tm{};
    if (momento.size() != 19 || !strptime(momento.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return momento;
    tm.tm_isdst = -1;
    return utc(static_cast<int64_t>(std::mktime(&tm)));
}

// Thousandths of the unit, as the server keeps them, with a decimal comma: 2.5 -> "2,5". A
// balance the collector lowered itself (10 - 0.1 - 0.2) shows as the server would give it.
std::string numeroCsv(double valor)
{
    long long milesimos = std::llround(valor * 1000);
    std::string texto;
    if (milesimos < 0) {
        texto += '-';
        milesimos = -milesimos;
    }
    texto += std::to_string(milesimos / 1000);
    if (const long long fracao = milesimos % 1000; fracao != 0) {
        std::string digitos = std::to_string(fracao);
        digitos.insert(0, 3 - digitos.size(), '0');
        while (digitos.back() == '0') digitos.pop_back();
        texto += ',' + digitos;
    }
    return texto;
}

// The quantity as it was typed: the shortest text that reads back as the same double, in plain
// decimals with a decimal comma: 2.5 -> "2,5", 1.23456 -> "1,23456". A quantity the server
// recorded is whole thousandths, and then this is the server's own export's text.
std::string quantidadeCsv(double valor)
{
    if (valor == 0) valor = 0;  // no "-0"
    char texto[400];             // the largest double written out in full fits
    const auto fim = std::to_chars(texto, texto + sizeof texto, valor, std::chars_format::fixed).ptr;
    std::string s(texto, fim);
    if (const auto ponto = s.find('.'); ponto != std::string::npos) s[ponto] = ',';
    return s;
}

} // namespace

std::string CsvBaixas(const std::vector<EntradaBaixa>& entradas)
{
    std::string csv = "\xEF\xBB\xBF";
    // The first columns are the stock server's, named alike: the office pairs the two on id_baixa.
    std::vector<std::string> colunas(protocol::kWriteOffCsvColumns.begin(), protocol::kWriteOffCsvColumns.end());
    for (const char* c : {"descricao", "unidade", "descricao_destino", "servidor", "saldo_antes", "situacao",
                          "resposta_servidor", "conferencia", "conferida_em_utc"})
        colunas.emplace_back(c);
    linhaCsv(csv, colunas);
    for (const EntradaBaixa& e : entradas) {
        // Every text cell by the spreadsheet rule, the id too (a journal's ids are the collector's
        // own, but a cell's rule does not depend on where its text came from).
        const auto t = textoPlanilha;
        linhaCsv(csv, {t(e.identificador), utc(e.instante), t(e.coletor), std::to_string(e.filial), t(e.produto),
                       quantidadeCsv(e.quantidade), t(e.destino), t(e.op), t(e.ccEstoque), t(e.descricao), t(e.unidade),
                       t(e.destinoDescricao), t(e.servidor), e.saldoAntes ? numeroCsv(*e.saldoAntes) : std::string(),
                       NomeDesfecho(e.desfecho), t(e.resposta), NomeDecisao(e.decisao), localParaUtc(e.decididaEm)});
    }
    return csv;
}

bool ExportarBaixas(const std::string& arquivo, const std::string& data, std::string& erro)
{
    if (!data.empty() && !plat::isCalendarDate(data)) {
        erro = "Data inválida: " + data + " (use AAAA-MM-DD)";
        return false;
    }
    std::vector<EntradaBaixa> entradas;
    try {
        if (auto diario = DiarioBaixas::abrirParaLeitura(CaminhoDiario())) entradas = diario->desde(data);
    } catch (const std::exception& e) {
        erro = std::string("Não foi possível ler o histórico de baixas: ") + e.what();
        return false;
    }
    // The folder must be there: a mistyped path makes no folders.
    const std::filesystem::path pasta = std::filesystem::path(arquivo).parent_path();
    std::error_code ec;
    if (!pasta.empty() && !std::filesystem::is_directory(pasta, ec)) {
        erro = "Não foi possível gravar " + arquivo + ": "
               + (std::filesystem::exists(pasta, ec) ? pasta.string() + " não é uma pasta"
                                                     : "a pasta " + pasta.string() + " não existe");
        return false;
    }
    try {
        plat::replaceFile(arquivo, CsvBaixas(entradas));  // an interrupted export leaves no half file
    } catch (const std::exception& e) {
        erro = "Não foi possível gravar " + arquivo + ": " + e.what();
        return false;
    }
    return true;
}
