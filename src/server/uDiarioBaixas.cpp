// The write-off journal: its SQLite store, its limits and its export.

#include "server/uDiarioBaixas.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/calendar_date.h"
#include "platform/error.h"
#include "platform/regional.h"
#include "platform/sqlite.h"

namespace {

// One row per outcome. Lookups compare the fields instead of using the position, so the rows may
// stand in any order. The stored codes also appear as literals in the SQL below ('enviando',
// 'incerta'): changing one here without the other would leave entries the queries no longer find.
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
};

const char* codigoDesfecho(Desfecho d)
{
    for (const auto& n : kDesfechos)
        if (n.desfecho == d) return n.codigo;
    // Reached only for a value missing from the table, which is then stored as uncertain and not
    // as a known outcome.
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
    // No decision has no code: decidir stores NULL for it, and temIncerta looks for exactly that
    // NULL.
    return nullptr;
}

Decisao decisaoDoCodigo(const std::string& codigo)
{
    if (codigo == "gravada") return Decisao::Gravada;
    if (codigo == "nao_gravada") return Decisao::NaoGravada;
    return Decisao::Nenhuma;
}

// Runs at each opening for writing. IF NOT EXISTS leaves a table that is already there as it is,
// so a column added here does not reach existing journals. AUTOINCREMENT keeps the id of a deleted
// entry from being given to a later one. The index serves temIncerta, which fixes the product and
// then takes a range of instants.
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
  decidida_em TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS baixas_produto ON baixas (produto, instante);
)";

// The order is a contract with lerEntrada, which reads by position: id is 0, decidida_em is 19. A
// column inserted in the middle shifts every index after it.
const char* const kColunas =
    "id, instante, momento, filial, produto, descricao, unidade, politica, quantidade, destino, "
    "destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho, resposta, concluida_em, "
    "decisao, decidida_em";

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
    // Stays empty when the column is NULL, so an unknown balance is not confused with a balance of
    // zero; the quantity, which is NOT NULL, falls back to 0.
    e.saldoAntes = c.real(14);
    e.desfecho = desfechoDoCodigo(c.text(15));
    e.resposta = c.text(16);
    e.concluidaEm = c.text(17);
    e.decisao = decisaoDoCodigo(c.text(18));
    e.decididaEm = c.text(19);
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
        // Thrown again with the path in the message but the same SQLite code, so a caller can
        // still tell the errors apart.
        throw plat::sqlite::Error("Cannot open " + arquivo + ": " + e.what(), e.code());
    }
}

} // namespace

namespace {

// Quotes a field only when it holds the separator, a quote or a line break, and doubles the quotes
// inside: a;"b" becomes "a;""b""".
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

// Opens the journal for writing, creating folder and file when absent, then settles what an
// earlier run left and applies the limits. It must not run while another run has a write-off on
// its way, because the update below would turn that entry uncertain.
std::unique_ptr<DiarioBaixas> DiarioBaixas::abrir(const std::string& arquivo, LimitesDiario limites, Relogio relogio)
{
    // The error is not looked at: if the folder could not be made, opening the database fails next
    // and reports the path.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(arquivo).parent_path(), ec);
    std::unique_ptr<DiarioBaixas> d(
        new DiarioBaixas(abrirBanco(arquivo, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), std::move(relogio)));
    // WAL with synchronous FULL: a commit that returned is on the disk.
    d->db_->exec("PRAGMA journal_mode=WAL");
    d->db_->exec("PRAGMA synchronous=FULL");
    d->db_->exec(kEsquema);

    // Read once, so the completion time and the age limit below refer to the same instant.
    const int64_t agora = d->agora();
    const std::string hora = d->horaLocal(agora);
    plat::sqlite::WriteTransaction t(*d->db_);
    // An entry still on its way was left by a run that ended during its call: its request may
    // have reached the server.
    d->db_->prepare("UPDATE baixas SET desfecho = 'incerta', concluida_em = ?1 WHERE desfecho = 'enviando'")
        .bind(1, hora)
        .run();
    // The age limit, in seconds: 30 days give 30 * 24 * 3600 = 2592000. The cast comes before the
    // product so that it is computed in 64 bits.
    d->db_->prepare("DELETE FROM baixas WHERE instante < ?1")
        .bind(1, agora - static_cast<int64_t>(limites.dias) * 24 * 3600)
        .run();
    // Keeps the newest entries by id. With a limit of 3 and ids 10 to 14, skipping three from the
    // top lands on 11, so 10 and 11 go and 12 to 14 stay. With no more rows than the limit the
    // subquery is NULL, the comparison is never true and nothing is deleted.
    d->db_->prepare("DELETE FROM baixas WHERE id <= (SELECT id FROM baixas ORDER BY id DESC LIMIT 1 OFFSET ?1)")
        .bind(1, limites.entradas)
        .run();
    t.commit();
    return d;
}

// Returns nullptr when there is no journal file, which the export treats as an empty history; a
// journal that exists but cannot be opened throws.
std::unique_ptr<DiarioBaixas> DiarioBaixas::abrirParaLeitura(const std::string& arquivo)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(arquivo, ec)) return nullptr;
    // Read-only: the office may export a journal it may not write, and the export changes nothing.
    std::unique_ptr<DiarioBaixas> d(new DiarioBaixas(abrirBanco(arquivo, SQLITE_OPEN_READONLY), {}));
    // SQLite opens lazily, so a successful open proves little. This small query forces a real read
    // of the file and shows whether the connection is usable.
    try {
        d->db_->exec("SELECT 1 FROM sqlite_master LIMIT 1");
        return d;
    } catch (const plat::sqlite::Error&) {
    }
    // A journal kept in WAL mode is read through its -shm file, which a reader without write
    // access to the folder cannot make. With no -wal beside it (the collector is not running and
    // left nothing unsaved) the file alone is the whole journal, and is read as it is.
    if (std::filesystem::file_size(arquivo + "-wal", ec) > 0 && !ec) return d;
    // In a file: URI these three characters would start an escape, the query or the fragment, so
    // they go in as hexadecimal: '#' (0x23) becomes %23. Without this a path containing '?' would
    // be cut short.
    std::string uri = "file:";
    for (const char c : arquivo) {
        if (c == '%' || c == '?' || c == '#') {
            static const char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[c & 0x0f];
        } else {
            uri += c;
        }
    }
    d.reset(new DiarioBaixas(abrirBanco(uri + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI), {}));
    return d;
}

// Seconds since the epoch, from the clock given at construction or, when that is empty, from the
// system.
int64_t DiarioBaixas::agora() const
{
    if (relogio_) return relogio_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Year first and zero-padded, so that comparing the texts compares the times; desde relies on it.
std::string DiarioBaixas::horaLocal(int64_t instante) const
{
    const std::time_t t = static_cast<std::time_t>(instante);
    std::tm local{};
    localtime_r(&t, &local);
    char texto[32];
    std::strftime(texto, sizeof texto, "%Y-%m-%d %H:%M:%S", &local);
    return texto;
}

// Stamps the time itself and always stores the entry as on its way, whatever time or outcome the
// caller filled in. The returned id is what concluir and decidir need later.
int64_t DiarioBaixas::registrar(EntradaBaixa e)
{
    e.instante = agora();
    e.momento = horaLocal(e.instante);
    auto c = db_->prepare(
              "INSERT INTO baixas (instante, momento, filial, produto, descricao, unidade, politica, quantidade, "
              "destino, destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 'enviando')");
    c.bind(1, e.instante).bind(2, e.momento).bind(3, e.filial).bind(4, e.produto).bind(5, e.descricao);
    c.bind(6, e.unidade).bind(7, e.politica).bindReal(8, e.quantidade).bind(9, e.destino);
    c.bind(10, e.destinoDescricao).bind(11, e.op).bind(12, e.ccEstoque).bind(13, e.servidor);
    c.bindReal(14, e.saldoAntes);
    c.run();
    return db_->lastInsertRowid();
}

// Overwrites outcome, answer and completion time together. An id that is not in the table changes
// nothing and raises no error.
void DiarioBaixas::concluir(int64_t id, Desfecho desfecho, const std::string& resposta)
{
    db_->prepare("UPDATE baixas SET desfecho = ?1, resposta = ?2, concluida_em = ?3 WHERE id = ?4")
        .bind(1, codigoDesfecho(desfecho))
        .bind(2, resposta)
        .bind(3, horaLocal(agora()))
        .bind(4, id)
        .run();
}

void DiarioBaixas::decidir(int64_t id, Decisao decisao)
{
    auto c = db_->prepare("UPDATE baixas SET decisao = ?1, decidida_em = ?2 WHERE id = ?3");
    if (const char* codigo = codigoDecisao(decisao)) c.bind(1, codigo);
    else c.bindNull(1);
    // Withdrawing a decision also empties its time, so an uncertain entry counts as awaiting the
    // operator again.
    c.bind(2, decisao == Decisao::Nenhuma ? std::string() : horaLocal(agora())).bind(3, id).run();
}

// The clause is pasted into the SQL, so it must be fixed text from this class; values travel only
// through ?1 (text) and ?2 (number).
std::vector<EntradaBaixa> DiarioBaixas::consultar(const std::string& onde, const std::string& texto,
                                                  int64_t numero) const
{
    auto c = db_->prepare(std::string("SELECT ") + kColunas + " FROM baixas " + onde);
    // Bound only when the clause uses it, because SQLite rejects a parameter index the statement
    // does not have.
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
    // A bare date sorts before any time on that day, so "2024-03-05" includes "2024-03-05
    // 00:00:00". An empty date takes the whole journal, oldest first.
    return consultar("WHERE momento >= ?1 ORDER BY id", data, 0);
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
    // Only an absolute path counts; an unset, empty or relative value falls back to .local/share
    // under HOME.
    if (dados && dados[0] == '/') {
        base = dados;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/Dravino/baixas.db";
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
    // Text not shaped like a stored date comes back unchanged, including the empty time of an
    // undecided entry. Otherwise "2024-03-05 14:07:09" becomes "05/03/2024 14:07:09".
    if (momento.size() < 10 || momento[4] != '-' || momento[7] != '-') return momento;
    return momento.substr(8, 2) + "/" + momento.substr(5, 2) + "/" + momento.substr(0, 4) + momento.substr(10);
}

std::string CsvBaixas(const std::vector<EntradaBaixa>& entradas)
{
    namespace reg = plat::regional;
    // The UTF-8 byte order mark, by which spreadsheets recognise the encoding and show the accents
    // correctly.
    std::string csv = "\xEF\xBB\xBF";
    // These sixteen headings must keep the order of the cells built in the loop below.
    linhaCsv(csv, {"Data/hora", "Filial", "Produto", "Descrição", "Quantidade", "Unidade", "Destino",
                   "Descrição do destino", "OP", "CC estoque", "Servidor", "Saldo antes", "Situação",
                   "Resposta do servidor", "Conferência", "Conferida em"});
    for (const EntradaBaixa& e : entradas) {
        const auto t = textoPlanilha;
        linhaCsv(csv, {DataHoraBrasil(e.momento), std::to_string(e.filial), t(e.produto), t(e.descricao),
                       reg::formatGeneral(e.quantidade), t(e.unidade), t(e.destino), t(e.destinoDescricao), t(e.op),
                       t(e.ccEstoque), t(e.servidor), e.saldoAntes ? reg::formatGeneral(*e.saldoAntes) : std::string(),
                       NomeDesfecho(e.desfecho), t(e.resposta), NomeDecisao(e.decisao), DataHoraBrasil(e.decididaEm)});
    }
    return csv;
}

bool ExportarBaixas(const std::string& arquivo, const std::string& data, std::string& erro)
{
    // Checked before anything is read: the date is compared as text, so a malformed one would
    // select wrong rows without an error.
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
    // An empty parent means a bare file name, which goes to the current folder and needs no check.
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
